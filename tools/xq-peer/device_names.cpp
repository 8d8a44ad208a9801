#include "device_names.h"

#include <netinet/ether.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

namespace xq_peer {
namespace {

// The system's database answers a sender once; a segment full of forged
// source addresses must not grow the answers without bound.
constexpr std::size_t kSystemAnswersKept = 4096;
// glibc looks a name up in a buffer of 1024 bytes and copies it whole.
constexpr std::size_t kSystemNameBytes = 1024 + 1;

uint64_t key_of(const uint8_t *address) {
    uint64_t key = 0;
    for (int i = 0; i < 6; ++i)
        key = key << 8 | address[i];
    return key;
}

}  // namespace

std::optional<DeviceNames> DeviceNames::open(const std::string &fixed,
                                             const std::string &ethers_file, std::string &error) {
    DeviceNames names;
    if (!fixed.empty()) {
        names.source_ = Source::fixed;
        names.fixed_ = fixed;
        return names;
    }
    if (ethers_file.empty()) return names;
    names.source_ = Source::file;
    std::ifstream in(ethers_file);
    if (!in) {
        error = "cannot read " + ethers_file + ": " + std::strerror(errno);
        return std::nullopt;
    }
    for (std::string line; std::getline(in, line);) {
        // ether_line writes at most the rest of the line as the name.
        std::vector<char> name(line.size() + 1);
        ether_addr address{};
        if (ether_line(line.c_str(), &address, name.data()) != 0) continue;
        // The first line for an address counts, as in the system's lookup.
        names.names_.emplace(key_of(address.ether_addr_octet), name.data());
    }
    return names;
}

std::string_view DeviceNames::hostname(const HardwareAddress &address) {
    if (source_ == Source::fixed) return fixed_;
    const uint64_t key = key_of(address.data());
    auto found = names_.find(key);
    if (found != names_.end()) return found->second;
    if (source_ == Source::file) return {};
    if (names_.size() >= kSystemAnswersKept) names_.clear();
    ether_addr ether{};
    std::memcpy(ether.ether_addr_octet, address.data(), 6);
    char name[kSystemNameBytes] = {};
    // An unlisted sender is kept as "" so that it is asked about once.
    if (ether_ntohost(name, &ether) != 0) name[0] = '\0';
    return names_.emplace(key, name).first->second;
}

}  // namespace xq_peer
