/*
 * Converts socket addresses between the system's sockaddr structures and a byte layout of its own,
 * and lists the addresses of the network interfaces in that layout. In the byte form, byte 0 is
 * the length, byte 1 the family and the port starts at byte 2. The family byte uses the layout's
 * own constants, so both directions translate it instead of copying it.
 */
#include "platform/foundation/interfaceaddresses.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

namespace platform {

// Returns empty bytes for null and for families other than IPv4 and IPv6; interfaceAddresses
// relies on this for missing netmasks.
SocketAddressBytes socketAddressBytesFromSockaddr(const sockaddr* address) {
    if (!address)
        return {};
    if (address->sa_family == AF_INET) {
        sockaddr_in in;
        std::memcpy(&in, address, sizeof in);
        SocketAddressBytes bytes(kSocketAddressLengthIPv4, 0);
        bytes[0] = kSocketAddressLengthIPv4;
        bytes[1] = kSocketAddressFamilyIPv4;
        // The port stays in network byte order, high byte first: port 80 is stored as 0 and 80.
        std::memcpy(&bytes[2], &in.sin_port, 2);
        std::memcpy(&bytes[4], &in.sin_addr, 4);
        return bytes;
    }
    if (address->sa_family == AF_INET6) {
        sockaddr_in6 in6;
        std::memcpy(&in6, address, sizeof in6);
        SocketAddressBytes bytes(kSocketAddressLengthIPv6, 0);
        bytes[0] = kSocketAddressLengthIPv6;
        bytes[1] = kSocketAddressFamilyIPv6;
        std::memcpy(&bytes[2], &in6.sin6_port, 2);
        std::memcpy(&bytes[4], &in6.sin6_flowinfo, 4);
        std::memcpy(&bytes[8], &in6.sin6_addr, 16);
        std::memcpy(&bytes[24], &in6.sin6_scope_id, 4);
        return bytes;
    }
    return {};
}

// Reads the family from byte 1 and checks the real size, not the length in byte 0. When it returns
// false, out is zeroed and length is left as it was.
bool sockaddrFromSocketAddressBytes(const SocketAddressBytes& bytes, sockaddr_storage& out, socklen_t& length) {
    std::memset(&out, 0, sizeof out);
    if (bytes.size() >= kSocketAddressLengthIPv4 && bytes[1] == kSocketAddressFamilyIPv4) {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        std::memcpy(&in.sin_port, &bytes[2], 2);
        std::memcpy(&in.sin_addr, &bytes[4], 4);
        std::memcpy(&out, &in, sizeof in);
        length = sizeof in;
        return true;
    }
    if (bytes.size() >= kSocketAddressLengthIPv6 && bytes[1] == kSocketAddressFamilyIPv6) {
        sockaddr_in6 in6{};
        in6.sin6_family = AF_INET6;
        std::memcpy(&in6.sin6_port, &bytes[2], 2);
        std::memcpy(&in6.sin6_flowinfo, &bytes[4], 4);
        std::memcpy(&in6.sin6_addr, &bytes[8], 16);
        std::memcpy(&in6.sin6_scope_id, &bytes[24], 4);
        std::memcpy(&out, &in6, sizeof in6);
        length = sizeof in6;
        return true;
    }
    return false;
}

// Bytes that cannot be converted give an empty string. IPv6 addresses are put in brackets because
// they contain colons themselves; the scope id is not shown.
std::string describeSocketAddress(const SocketAddressBytes& bytes) {
    sockaddr_storage storage;
    socklen_t length = 0;
    if (!sockaddrFromSocketAddressBytes(bytes, storage, length))
        return {};
    char text[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
    }
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6->sin6_port));
}

bool interfaceAddresses(std::vector<InterfaceAddress>& out, Error* error) {
    // Cleared first, so the caller never keeps old entries when getifaddrs fails.
    out.clear();
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return fail(error, posixError(errno, "getifaddrs"));
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // An entry may have no address or one of another family, such as link-layer. An interface
        // with both IPv4 and IPv6 appears once per address.
        if (!entry->ifa_addr || (entry->ifa_addr->sa_family != AF_INET && entry->ifa_addr->sa_family != AF_INET6))
            continue;
        InterfaceAddress address;
        address.name = entry->ifa_name ? entry->ifa_name : "";
        address.flags = entry->ifa_flags;
        address.address = socketAddressBytesFromSockaddr(entry->ifa_addr);
        address.netmask = socketAddressBytesFromSockaddr(entry->ifa_netmask);
        // Broadcast and destination address share a union, so this one read covers both; the
        // interface flags tell which it is.
        address.broadcastOrDestination = socketAddressBytesFromSockaddr(entry->ifa_ifu.ifu_broadaddr);
        out.push_back(std::move(address));
    }
    freeifaddrs(list);
    return true;
}

} // namespace platform
