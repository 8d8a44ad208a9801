// The link's hardware-address reader, fed any text. It must never read
// past the text's end, and what it accepts must read back the same.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

// The reader is internal to the link module: it comes with it.
#include "mac_protoco.cpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    // The exact bytes and a zero, so that a read past the end is caught.
    char *text = new char[size + 1];
    std::memcpy(text, data, size);
    text[size] = '\0';
    hardware_address parsed;
    const bool accepted = parse_hardware_address(text, parsed);
    delete[] text;
    if (!accepted) return 0;

    char canonical[18];
    std::snprintf(canonical, sizeof canonical, "%02x:%02x:%02x:%02x:%02x:%02x", parsed[0],
                  parsed[1], parsed[2], parsed[3], parsed[4], parsed[5]);
    hardware_address again;
    if (!parse_hardware_address(canonical, again) ||
        std::memcmp(parsed, again, sizeof parsed) != 0) {
        std::fprintf(stderr, "%s does not read back\n", canonical);
        __builtin_trap();
    }
    return 0;
}
