#include "runtime/result_v3.hpp"

#include <algorithm>
#include <string_view>

namespace qiv::runtime {

namespace {

class Writer {
public:
    explicit Writer(std::string& buf) : buf_(buf) {}
    void u8(std::size_t off, std::uint8_t v) { buf_[off] = static_cast<char>(v); }
    void u16(std::size_t off, std::uint16_t v) {
        u8(off, v & 0xff);
        u8(off + 1, (v >> 8) & 0xff);
    }
    void u32(std::size_t off, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) u8(off + i, (v >> (8 * i)) & 0xff);
    }
    void ipv4(std::size_t off, const Ipv4& a) {
        for (std::size_t i = 0; i < 4; ++i) u8(off + i, static_cast<std::uint8_t>(a[i]));
    }
    // Bytes, cut to size - 1 (so a NUL always ends the field), even inside a UTF-8 sequence.
    void text(std::size_t off, std::size_t size, std::string_view s) {
        const std::size_t n = std::min(s.size(), size - 1);
        std::copy_n(s.data(), n, buf_.begin() + static_cast<std::ptrdiff_t>(off));
    }

private:
    std::string& buf_;
};

}  // namespace

std::string build_result_v3(const ResultV3Fields& f) {
    std::string buf(RESULT_V3_SIZE, '\0');
    Writer w(buf);
    // searchCmd fills all 16 bytes, without a NUL.
    std::copy_n(SEARCH_CMD_V3, 16, buf.begin());
    // VERSIONINFO_V3
    w.u8(16, 1);  // MainVersion
    w.u8(17, 0);  // SubVersion
    // PRODUCTINFO
    w.u16(56, 43981);  // nVenderID
    w.u16(58, 4660);   // nDeviceID
    w.text(60, 80, "IPCamera");
    w.u16(140, 8);      // nDeviceType
    w.u16(142, 36882);  // nProductID
    w.u16(144, 1);      // nProductVersion
    const auto& m = f.mac;
    w.u16(146, static_cast<std::uint16_t>(m[1] << 8 | m[0]));  // nMacHigh: bytes read octet 1, octet 2
    w.u32(148, static_cast<std::uint32_t>(m[5]) << 24 | static_cast<std::uint32_t>(m[4]) << 16 |
                   static_cast<std::uint32_t>(m[3]) << 8 | m[2]);  // nMacLow: octets 3..6 in order
    // INETCONFIG
    w.u32(152, 1);  // nNetConfigurated
    w.ipv4(156, f.ip);
    w.ipv4(160, {255, 255, 255, 0});
    w.ipv4(164, {192, 168, 1, 1});
    w.ipv4(168, PUBLIC_DNS);
    w.ipv4(172, {8, 8, 4, 4});
    w.u16(176, 5000);  // nCfgPort
    w.u16(178, 5001);  // nDataPort
    w.u16(180, static_cast<std::uint16_t>(f.web_port > 0 && f.web_port <= 65535 ? f.web_port : 80));
    w.u8(182, 1);  // cCfgAbilityMask
    w.u8(183, 1);  // cDHCP
    // Descriptive texts
    w.text(192, 64, f.description.empty() ? "QIV Console" : f.description);
    w.text(256, 64, "0000");
    w.text(320, 32, f.release_version.empty() ? "0.0.0" : f.release_version);
    w.text(352, 32, f.current_time);
    w.text(384, 32, f.release_time);
    w.text(416, 32, f.start_time);
    w.text(448, 20, "QIV Console");
    w.text(468, 8, "C0000");
    w.u16(476, 1);  // ChannelCount
    // HandsetPort, ActiveDeviceMask, DevProductNameExt and the flags up to 575 stay 0.
    return buf;
}

}  // namespace qiv::runtime
