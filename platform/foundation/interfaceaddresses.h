#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "platform/foundation/error.h"

namespace platform {

// Socket addresses as the data layer stores and compares them: the byte layout of the phone's socket structures,
// which differs from Linux's. IPv4 is 16 bytes: length 16, family 2, port (network order), address, eight zeros.
// IPv6 is 28 bytes: length 28, family 30, port, flow info, address, scope id.
using SocketAddressBytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kSocketAddressFamilyIPv4 = 2;
constexpr std::uint8_t kSocketAddressFamilyIPv6 = 30;
constexpr std::size_t kSocketAddressLengthIPv4 = 16;
constexpr std::size_t kSocketAddressLengthIPv6 = 28;

// The bytes of a Linux socket address; empty for families other than IPv4 and IPv6.
SocketAddressBytes socketAddressBytesFromSockaddr(const sockaddr* address);
// The Linux socket address of the bytes; false for bytes that are not a whole IPv4 or IPv6 address.
bool sockaddrFromSocketAddressBytes(const SocketAddressBytes& bytes, sockaddr_storage& out, socklen_t& length);
// "a.b.c.d:port" or "[v6]:port"; empty for bytes that are not an address.
std::string describeSocketAddress(const SocketAddressBytes& bytes);

// One address of a network interface (getifaddrs).
struct InterfaceAddress {
    std::string name;        // "lo", "eth0", "wlan0", "wwan0", ...
    unsigned int flags = 0;  // IFF_UP, IFF_LOOPBACK, ... as the system gives them
    SocketAddressBytes address;
    SocketAddressBytes netmask;
    SocketAddressBytes broadcastOrDestination; // empty when the interface has none
};

// The IPv4 and IPv6 addresses of every interface. False (with the system's error) when they cannot be read.
bool interfaceAddresses(std::vector<InterfaceAddress>& out, Error* error = nullptr);

} // namespace platform
