#include "Kit/shared/QXUtilityFW/qxxml.h"

#include <gtest/gtest.h>

namespace {

std::vector<std::uint8_t> xmlBytesOf(const std::string& s) { return {s.begin(), s.end()}; }

TEST(QXXMLDocument, LooksUpByNameAndPath) {
    auto document = QXXMLDocument::documentWithData(xmlBytesOf("<a><b x=\"1\">hi</b><b>yo</b></a>"));
    ASSERT_TRUE(document);
    auto root = document->XMLTagWithName("A");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->value(), "");
    auto firstB = document->tagWithPath("a.b");
    ASSERT_TRUE(firstB);
    EXPECT_EQ(firstB->value(), "hi");
    EXPECT_EQ(firstB->attributeWithName("x"), "1");
    EXPECT_FALSE(firstB->attributeWithName("X"));
    auto both = document->tagsWithPath("a.b");
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[1]->value(), "yo");
    EXPECT_FALSE(document->valueOfTagWithPath("a.c"));
    EXPECT_TRUE(document->tagsWithPath("x.b").empty());
    EXPECT_EQ(document->tagsWithPath("A.B").size(), 2u);
}

TEST(QXXMLDocument, TextFollowingTheLastChildAndMalformedInput) {
    auto document = QXXMLDocument::documentWithData(xmlBytesOf("<r>lead<c>in</c>tail</r>"));
    ASSERT_TRUE(document);
    EXPECT_EQ(document->tagWithName("r")->value(), "tail");

    // Elements closed before the error stay; the unclosed ones are missing.
    auto broken = QXXMLDocument::documentWithData(xmlBytesOf("<r><c>one</c><d>two</x></r>"));
    ASSERT_TRUE(broken);
    EXPECT_TRUE(broken->XMLTags().empty());

    auto empty = QXXMLDocument::documentWithData({});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->XMLTags().empty());

    auto entities = QXXMLDocument::documentWithData(xmlBytesOf("<t a=\"&lt;&amp;\">&#233;&gt;</t>"));
    ASSERT_TRUE(entities);
    EXPECT_EQ(entities->tagWithName("t")->value(), "\xC3\xA9>");
    EXPECT_EQ(entities->tagWithName("t")->attributeWithName("a"), "<&");
}

} // namespace

namespace {

// A document longer than one parser chunk: text and elements cut at the chunk boundary come out whole.
TEST(QXXMLDocument, LargeDocumentsParseAcrossChunks) {
    std::string xml = "<list>";
    for (int i = 0; i < 40000; ++i)
        xml += "<item n=\"" + std::to_string(i) + "\">value number " + std::to_string(i) + "</item>";
    xml += "</list>";
    ASSERT_GT(xml.size(), 1u << 20); // more than one chunk
    auto document = QXXMLDocument::documentWithData(std::vector<std::uint8_t>(xml.begin(), xml.end()));
    ASSERT_TRUE(document);
    auto items = document->tagsWithPath("list.item");
    ASSERT_EQ(items.size(), 40000u);
    for (int i : {0, 17000, 39999}) {
        EXPECT_EQ(items[i]->value(), "value number " + std::to_string(i));
        EXPECT_EQ(items[i]->attributeWithName("n"), std::to_string(i));
    }
}

} // namespace

namespace {

// Every cut of a document gives a document holding only elements closed before the cut.
TEST(QXXMLDocument, EveryTruncationKeepsWhatWasClosed) {
    const std::string xml = "<a><b x=\"1\">hi</b><c><d>deep</d></c><b>yo</b></a>";
    for (std::size_t cut = 0; cut < xml.size(); ++cut) {
        auto document = QXXMLDocument::documentWithData(std::vector<std::uint8_t>(xml.begin(), xml.begin() + cut));
        ASSERT_TRUE(document) << cut;
        EXPECT_TRUE(document->XMLTags().empty()) << cut; // the root never closes before the end
    }
}

// Nesting is bounded while parsing: a document at the limit parses whole, one level deeper stops as malformed
// input does, keeping what was closed before it.
TEST(QXXMLDocument, NestingDeeperThanTheLimitStopsParsing) {
    auto nested = [](std::size_t depth) {
        std::string xml = "<r><ok>kept</ok>";
        for (std::size_t i = 1; i < depth; ++i)
            xml += "<a>";
        for (std::size_t i = 1; i < depth; ++i)
            xml += "</a>";
        return xml + "</r>";
    };
    auto atLimit = QXXMLDocument::documentWithData(xmlBytesOf(nested(kQXXMLMaximumDepth)));
    ASSERT_TRUE(atLimit);
    EXPECT_FALSE(atLimit->wasTooDeep());
    ASSERT_EQ(atLimit->XMLTags().size(), 1u);
    EXPECT_EQ(atLimit->XMLTags()[0]->tags().size(), 2u);

    for (std::size_t depth : {kQXXMLMaximumDepth + 1, std::size_t(250000)}) {
        auto deep = QXXMLDocument::documentWithData(xmlBytesOf(nested(depth)));
        ASSERT_TRUE(deep) << depth;
        EXPECT_TRUE(deep->wasTooDeep()) << depth;
        EXPECT_TRUE(deep->XMLTags().empty()) << depth; // the root never closed
    }
}

// A tree nested far deeper than the stack could recurse through is released without a crash.
TEST(QXXMLDocument, DeepTreesAreReleasedWithoutRecursion) {
    auto build = [] {
        auto root = QXXMLTag::tagWithNameAttributes("root");
        auto current = root;
        for (int i = 0; i < 1000000; ++i) {
            auto child = QXXMLTag::tagWithNameAttributes("a");
            current->addTag(child);
            current = child;
        }
        return root;
    };
    auto root = build();
    root.reset();
    // A shared subtree outlives the release of its parent.
    auto parent = QXXMLTag::tagWithNameAttributes("p");
    auto kept = QXXMLTag::tagWithNameAttributes("kept");
    kept->addTag(QXXMLTag::tagWithNameAttributes("leaf"));
    parent->addTag(kept);
    parent.reset();
    ASSERT_EQ(kept->tags().size(), 1u);
    EXPECT_EQ(kept->tags()[0]->name(), "leaf");
}

} // namespace
