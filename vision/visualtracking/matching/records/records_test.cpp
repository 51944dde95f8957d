/*
 * Feeds short streams to the two stream transports and hand-written Thrift binary records to
 * readWorldModelDataBlob, checking values, kept defaults and exact error texts. In the hex strings
 * a field is a type byte, a two-byte big-endian id and its payload, and 00 ends a record; 08 is an
 * i32, 0B a string, 0C a struct and 0F a list, whose payload starts with an element type and a
 * four-byte count. Tests that expect an exception open the stream themselves, so that the read
 * sits inside their own try block.
 */
#include <cstdint>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TTransportException.h>

#include "vision/visualtracking/matching/records/tstlstreamtransport.h"
#include "vision/visualtracking/matching/records/worldmodeldatablob.h"

namespace {

using apache::thrift::protocol::TProtocolException;
using apache::thrift::transport::TStlInputStreamTransport;
using apache::thrift::transport::TStlOutputStreamTransport;
using apache::thrift::transport::TTransportException;
using namespace lumora_serialization;

// Tokens are parted by any white space, so the double spaces in the test strings only group
// fields. Each token becomes one byte: digits run together, such as 0F00, would be read as one
// number and cut to its low byte.
std::string fromHex(const std::string& hex) {
    std::string bytes;
    std::istringstream in(hex);
    unsigned value = 0;
    while (in >> std::hex >> value)
        bytes.push_back(static_cast<char>(value));
    return bytes;
}

// Starts from a fresh blob, so whatever the bytes do not set shows its default. Exceptions from
// the read pass through to the test.
NimboWorldModelDataBlob readHex(const std::string& hex) {
    std::istringstream in(fromHex(hex));
    NimboWorldModelDataBlob blob;
    readWorldModelDataBlob(in, blob);
    return blob;
}

// Several of these defaults are not zero (127, 10000, 40, -1, true), so a blob that was merely
// zeroed, or overwritten by a misread field, does not pass.
void expectTopLevelDefaults(const NimboWorldModelDataBlob& blob) {
    EXPECT_EQ(blob.flags, 127);
    EXPECT_EQ(blob.countParameter, 10000);
    EXPECT_TRUE(blob.databaseModel);
    EXPECT_EQ(blob.fastBarrier, 40);
    EXPECT_EQ(blob.thresholdReference, 0);
    EXPECT_EQ(blob.densityFactor, 0);
    EXPECT_EQ(blob.modelScale, 0.0);
    EXPECT_FALSE(blob.modelFlag);
    EXPECT_TRUE(blob.boundingBoxCorners.empty());
    EXPECT_EQ(blob.verificationTests.testParameter, -1);
    EXPECT_TRUE(blob.verificationTests.enabled);
}

// The first read delivers four bytes and puts the stream into its end state; the second gets none,
// and that is what raises the exception. The bytes already delivered stay in the buffer.
TEST(StlInputStreamTransport, ReadAllStopsWithEndOfFileWhenTheStreamRunsDry) {
    std::istringstream in(std::string("abcd"));
    TStlInputStreamTransport transport(in);
    uint8_t buffer[10] = {};
    try {
        transport.readAll(buffer, 10);
        FAIL() << "expected an end-of-file exception";
    } catch (const TTransportException& e) {
        EXPECT_STREQ(e.what(), "No more data to read.");
        EXPECT_EQ(e.getType(), TTransportException::END_OF_FILE);
    }
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "abcd");
    EXPECT_FALSE(transport.isOpen());
    EXPECT_FALSE(transport.peek());
    // Nothing asked, nothing to fail on, even from an exhausted stream.
    EXPECT_EQ(transport.readAll(buffer, 0), 0u);
}

TEST(StlInputStreamTransport, ReadReturnsWhatIsThereAndWritingFails) {
    std::istringstream in(std::string("xyz"));
    TStlInputStreamTransport transport(in);
    EXPECT_TRUE(transport.isOpen());
    uint8_t buffer[8] = {};
    EXPECT_EQ(transport.read(buffer, 2), 2u);
    EXPECT_TRUE(transport.isOpen());
    // Asking for 8 with one byte left is a short read, not an error, but it runs the stream into
    // its end and so closes the transport. The earlier read of 2 out of 3 did not.
    EXPECT_EQ(transport.read(buffer, 8), 1u);
    EXPECT_FALSE(transport.isOpen());
    try {
        transport.write(buffer, 1);
        FAIL() << "expected a write failure";
    } catch (const TTransportException& e) {
        EXPECT_STREQ(e.what(), "TTransportException: Cannot write to input stream");
        EXPECT_EQ(e.getType(), TTransportException::UNKNOWN);
    }
    // A null result tells the caller that no buffer can be lent and that it has to use read;
    // consume has nothing to release and throws.
    EXPECT_EQ(transport.borrow(buffer, nullptr), nullptr);
    EXPECT_THROW(transport.consume(1), TTransportException);
}

TEST(StlOutputStreamTransport, WritesAndRefusesReads) {
    std::ostringstream out;
    TStlOutputStreamTransport transport(out);
    const uint8_t bytes[3] = {'a', 'b', 'c'};
    transport.write(bytes, 3);
    EXPECT_EQ(out.str(), "abc");
    uint8_t buffer[4];
    // A zero-length readAll succeeds even on a transport that cannot read, as it does on the input
    // side.
    EXPECT_EQ(transport.readAll(buffer, 0), 0u);
    // Variant 0 calls read directly and variant 1 goes through readAll; both must end in the same
    // exception.
    for (int variant = 0; variant < 2; ++variant) {
        try {
            if (variant == 0)
                transport.read(buffer, 1);
            else
                transport.readAll(buffer, 1);
            FAIL() << "expected a read failure";
        } catch (const TTransportException& e) {
            EXPECT_STREQ(e.what(), "TTransportException: Cannot read from output stream");
            EXPECT_EQ(e.getType(), TTransportException::UNKNOWN);
        }
    }
}

TEST(WorldModelDataBlob, AbsentFieldsAndFieldsOfTheWrongTypeKeepTheirDefaults) {
    struct Case {
        const char* name;
        const char* hex;
    };
    // The payloads would show if they were taken by mistake: field 12 carries zeros where the
    // default is true, and field 9 carries 5 where the default is 127. A field counts only if both
    // its id and its type match.
    const Case cases[] = {
        {"stop marker only", "00"},
        {"field 1 with an empty list", "0F 00 01 0C 00 00 00 00 00"},
        {"field 12 sent as an i32", "08 00 0C 00 00 00 00 00"},
        {"field 9 sent as an i64", "0A 00 09 00 00 00 00 00 00 00 05 00"},
        {"unknown field 40", "08 00 28 00 00 00 07 00"},
    };
    for (const Case& c : cases) {
        // The expectations sit in a shared helper, so without the trace a failure would not say
        // which input caused it.
        SCOPED_TRACE(c.name);
        expectTopLevelDefaults(readHex(c.hex));
    }
}

TEST(WorldModelDataBlob, ReadsFieldIdsAndTypesAsTheTrainerWritesThem) {
    // field 9 (i32) = 0x100, field 12 (bool) = false, field 5 (double) = 1.5,
    // field 6: list announced as i32 but read as Vector3, one point x = 1.5.
    const NimboWorldModelDataBlob blob = readHex("08 00 09 00 00 01 00  02 00 0C 00  04 00 05 3F F8 00 00 00 00 00 00 "
                                                 "0F 00 06 08 00 00 00 01  04 00 01 3F F8 00 00 00 00 00 00 00  00");
    EXPECT_EQ(blob.flags, 0x100);
    EXPECT_FALSE(blob.databaseModel);
    EXPECT_EQ(blob.modelScale, 1.5);
    // The count of 1 is honoured although the list announces i32 elements. The element is decoded
    // as a struct with its own stop byte, and the last 00 closes the blob.
    ASSERT_EQ(blob.boundingBoxCorners.size(), 1u);
    EXPECT_EQ(blob.boundingBoxCorners[0].x, 1.5);
    // The flag is set for a field found in the input and stays clear for one that never came.
    EXPECT_TRUE(blob.__isset.boundingBoxCorners);
    EXPECT_FALSE(blob.__isset.edges);
}

TEST(WorldModelDataBlob, VerificationTestsSkipTheUndefinedIdsSevenAndEight) {
    // field 8: { 7: i32 5, 8: binary "ab", 1: i32 3 }
    const NimboWorldModelDataBlob blob =
        readHex("0C 00 08  08 00 07 00 00 00 05  0B 00 08 00 00 00 02 61 62  08 00 01 00 00 00 03  00  00");
    // Field 1 follows the two unknown fields, so it is read correctly only if skipping took
    // exactly four bytes for the i32 and a length plus two bytes for the binary.
    EXPECT_EQ(blob.verificationTests.resultCount, 3);
    EXPECT_EQ(blob.verificationTests.testParameter, -1);
    EXPECT_TRUE(blob.verificationTests.enabled);
}

// Type and id are complete, so the failure happens inside the value: two bytes arrive, the next
// read gets none, and readAll reports the end of the data.
TEST(WorldModelDataBlob, ATruncatedRecordFailsWithEndOfFile) {
    // field 2 (i32) cut after two of its four bytes
    std::istringstream in(fromHex("08 00 02 00 00"));
    NimboWorldModelDataBlob blob;
    try {
        readWorldModelDataBlob(in, blob);
        FAIL() << "expected an end-of-file exception";
    } catch (const TTransportException& e) {
        EXPECT_STREQ(e.what(), "No more data to read.");
    }
}

TEST(WorldModelDataBlob, DeclaredSizesBeyondTheDataAndUndefinedTypesAreRefused) {
    // 65537 Vector3 records of a stop byte each: more records than the bytes
    // left would refuse, but each takes a hundred times its bytes in memory.
    std::string manyHex = "0F 00 19 0C 00 01 00 01";
    // Appends 65538 zero bytes: a stop byte for each of the 65537 records, whose count is written
    // 00 01 00 01, and one for the blob itself.
    for (int i = 0; i <= 65537; ++i)
        manyHex += " 00";
    // Sizes are judged by the least space the elements can take. Three i32 neighbours need 12
    // bytes and only 10 follow; 2^31 - 1 structs need a byte each and one follows. FF FF FF FF is
    // -1 and is refused for its sign before any such product. Type 0 is valid only where a field
    // may begin, so as a list element it is refused, and these checks hold in skipped fields too.
    const struct {
        const char* what;
        std::string hex;
        const char* message;
    } cases[] = {
        {"2^31 - 1 viewpoint bins", "0F 00 01 0C 7F FF FF FF 00", "Declared size exceeds the data left"},
        {"a 2 GiB feature blob inside one bin", "0F 00 01 0C 00 00 00 01  0B 00 01 7F FF FF F0 00 00",
         "Declared size exceeds the data left"},
        {"three neighbours in ten bytes",
         "0F 00 01 0C 00 00 00 01  0F 00 05 08 00 00 00 03  00 00 00 01 00 00 00 02 00 00",
         "Declared size exceeds the data left"},
        {"a negative list size", "0F 00 19 0C FF FF FF FF 00", "TProtocolException: Negative size"},
        {"65537 records", manyHex, "Too many records"},
        {"field type byte 0x80", "80 00 01 00", "Invalid field type"},
        {"field type 5, which the protocol does not define", "05 00 01 00", "Invalid field type"},
        {"list element type 0x7F in a skipped field", "0F 00 28 7F 00 00 00 00 00", "Invalid field type"},
        {"list of stop markers", "0F 00 28 00 00 00 00 01 00", "Invalid field type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::istringstream in(fromHex(c.hex));
        NimboWorldModelDataBlob blob;
        try {
            readWorldModelDataBlob(in, blob);
            // Unlike FAIL, this does not leave the test, so the remaining rows still run.
            ADD_FAILURE() << "read";
        } catch (const TProtocolException& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // One record fewer is read.
    std::string fewerHex = "0F 00 19 0C 00 01 00 00";
    // 65536 records and the blob's own stop byte, 65537 zeros in all. Together with the refused
    // row this pins the boundary: 65536 records pass and one more does not.
    for (int i = 0; i <= 65536; ++i)
        fewerHex += " 00";
    NimboWorldModelDataBlob fewer;
    std::istringstream in(fromHex(fewerHex));
    readWorldModelDataBlob(in, fewer);
    EXPECT_EQ(fewer.extraPoints.size(), 65536u);
}

TEST(WorldModelDataBlob, ListsAreReplacedNotAppended) {
    NimboWorldModelDataBlob blob;
    // Three elements are there beforehand, so appending would leave four where the test demands
    // one.
    blob.extraPoints.resize(3);
    std::istringstream in(fromHex("0F 00 19 0C 00 00 00 01 04 00 03 3F F8 00 00 00 00 00 00 00 00"));
    readWorldModelDataBlob(in, blob);
    ASSERT_EQ(blob.extraPoints.size(), 1u);
    EXPECT_EQ(blob.extraPoints[0].z, 1.5);
    EXPECT_EQ(blob.extraPoints[0].x, 0.0);
}

TEST(WorldModelDataBlob, RoundTripsThroughTheOutputTransport) {
    NimboWorldModelDataBlob written;
    NimboViewpointBinTrainingBlob bin;
    // Different lengths and fill bytes make the two feature strings impossible to confuse when
    // they come back.
    bin.positiveFeatures = std::string(50, '\x11');
    bin.negativeFeatures = std::string(100, '\x22');
    bin.neighbours = {0, 1};
    bin.scale = 0.25;
    bin.positiveClass1Count = 1;
    // Negative values here and below check that the sign survives the trip.
    bin.negativeClass2Count = -2;
    written.viewpointBins = {bin, bin};
    written.thresholdReference = 12;
    written.databaseModel = false;
    NimboThresholdData thresholds;
    thresholds.threshold6 = -1;
    written.thresholdData = {thresholds};
    written.colourVerificationTests.resize(1);
    written.colourVerificationTests[0].colourClass = -1;

    std::ostringstream out;
    {
        auto transport = std::make_shared<TStlOutputStreamTransport>(out);
        // Writing uses the plain Thrift protocol, so the reader is tested against standard output
        // and not against a writer of its own.
        apache::thrift::protocol::TBinaryProtocol protocol(transport);
        written.write(&protocol);
    }
    std::istringstream in(out.str());
    NimboWorldModelDataBlob read;
    readWorldModelDataBlob(in, read);
    EXPECT_EQ(read.viewpointBins.size(), 2u);
    EXPECT_EQ(read.viewpointBins[1].negativeFeatures, bin.negativeFeatures);
    EXPECT_EQ(read.viewpointBins[1].negativeClass2Count, -2);
    EXPECT_EQ(read.thresholdReference, 12);
    EXPECT_FALSE(read.databaseModel);
    EXPECT_EQ(read.thresholdData[0].threshold6, -1.0);
    EXPECT_EQ(read.colourVerificationTests[0].colourClass, -1);

    // Recognisable old contents show where each string ends up after the call.
    std::string blobs[4] = {"old0", "old1", "old2", "old3"};
    takeViewpointBinBlobs(blobs, read.viewpointBins[0]);
    EXPECT_EQ(blobs[0], bin.positiveFeatures);
    EXPECT_EQ(blobs[1], bin.negativeFeatures);
    // The bin never had a value for this slot, and the old text is still replaced, by an empty
    // string.
    EXPECT_TRUE(blobs[2].empty());
    // The caller's old string is now in the bin: the contents were exchanged, not copied.
    EXPECT_EQ(read.viewpointBins[0].positiveFeatures, "old0");
}

} // namespace
