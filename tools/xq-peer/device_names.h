// The HOSTNAME a forwarded message gives its sender: one fixed name, the
// name an ethers file lists for the sender's hardware address, or the
// address itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "decode.h"

namespace xq_peer {

class DeviceNames {
  public:
    // fixed: every sender's name (--host). ethers_file: a file in the
    // format of /etc/ethers, read now (--ethers). Neither: the system's
    // ethers database, asked once for each sender.
    static std::optional<DeviceNames> open(const std::string &fixed, const std::string &ethers_file,
                                           std::string &error);
    // Empty when nothing names the sender: its address stands in.
    std::string_view hostname(const HardwareAddress &address);

  private:
    enum class Source { fixed, file, system };
    Source source_ = Source::system;
    std::string fixed_;
    std::unordered_map<uint64_t, std::string> names_;
};

}  // namespace xq_peer
