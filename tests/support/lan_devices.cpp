/*
 * Plays LAN devices for tests: two UDP responders, two HTTP APIs and builders for the byte layouts
 * they send. On the UDP side the constructor opens a socket and starts a thread running loop(),
 * which takes a datagram from receive(), matches it against the devices and answers through
 * send_from() with the device's own address as source. On the HTTP side the constructor registers
 * one handler, then listens and starts the server. State that changes while tests read it is kept
 * under each object's mu_. Destructors stop the thread or server first, before the state it uses
 * goes away.
 */
#include "tests/support/lan_devices.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "web/core/http_server.hpp"

namespace qiv::test {

namespace {

using nlohmann::ordered_json;

// A UDP socket on all addresses that learns each datagram's destination address.
int open_listener(int port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    // The zeroed sin_addr is INADDR_ANY, so broadcasts and datagrams to every local address arrive
    // on this one socket.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    // A port already in use ends here; the -1 makes listening() false, and the constructor then
    // starts no thread.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Both addresses are dotted IPv4 text. The sender's port is not kept, since answers go to a fixed
// reply port. `to` stays empty when the kernel delivers no packet info.
struct Received {
    std::string data;
    std::string from;
    std::string to;
};

// Waits no longer than `wait`, so a loop can look at its stop token between datagrams. A timeout
// and a failed poll or receive all give nullopt; an empty datagram gives a value with empty data.
std::optional<Received> receive(int fd, std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    // Holds the longest frame handled here, the 1031-byte sensor write; recvmsg cuts off what
    // exceeds 4096 bytes.
    char buf[4096];
    char control[256];
    sockaddr_in from{};
    iovec iov{buf, sizeof buf};
    msghdr m{};
    m.msg_name = &from;
    m.msg_namelen = sizeof from;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &m, 0);
    if (n < 0) return std::nullopt;
    Received r;
    r.data.assign(buf, static_cast<std::size_t>(n));
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    r.from = ip;
    // ipi_addr is the destination from the IP header, so a broadcast probe shows the broadcast
    // address here, which is how the sensor loop tells it from one sent to a single device.
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            ::inet_ntop(AF_INET, &info.ipi_addr, ip, sizeof ip);
            r.to = ip;
        }
    }
    return r;
}

// Sends from `source` (a local address) to to:port.
void send_from(int fd, const std::string& source, const std::string& to, int port, const std::string& data) {
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, to.c_str(), &dest.sin_addr);
    iovec iov{const_cast<char*>(data.data()), data.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr m{};
    m.msg_name = &dest;
    m.msg_namelen = sizeof dest;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    // ipi_spec_dst sets the datagram's source address. The socket is bound to all addresses, so
    // without it the kernel would choose the source and devices sharing a host could not be told
    // apart. The interface index stays 0, leaving that choice to routing.
    in_pktinfo info{};
    ::inet_pton(AF_INET, source.c_str(), &info.ipi_spec_dst);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    ::sendmsg(fd, &m, 0);
}

// Copies at most `size` bytes and pads nothing: callers pass a zeroed buffer, so a shorter text is
// followed by zeros and one that fills its field has no terminator. buf must already reach past
// the field.
void put(std::string& buf, std::size_t off, const std::string& text, std::size_t size) {
    std::copy_n(text.begin(), std::min(text.size(), size), buf.begin() + static_cast<std::ptrdiff_t>(off));
}

// Low byte first: 5000 is 0x1388 and is stored as 0x88, 0x13. Higher bits are dropped.
void put16(std::string& buf, std::size_t off, int v) {
    buf[off] = static_cast<char>(v & 0xFF);
    buf[off + 1] = static_cast<char>((v >> 8) & 0xFF);
}

std::uint16_t modbus_crc(const std::string& data) {
    std::uint16_t crc = 0xFFFF;
    // unsigned char keeps bytes from 0x80 up from being sign-extended into the high half of crc.
    for (unsigned char c : data) {
        crc ^= c;
        // For a first byte of 0x01, 0xFFFF becomes 0xFFFE; its low bit is 0, so it shifts to
        // 0x7FFF. Now the low bit is 1, so the shift to 0x3FFF is followed by the XOR, giving
        // 0x9FFE.
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

// The CRC covers everything in the frame so far, so this has to be the last step in building one.
std::string with_crc(std::string frame) {
    const auto crc = modbus_crc(frame);
    frame.push_back(static_cast<char>(crc & 0xFF));
    frame.push_back(static_cast<char>(crc >> 8));
    return frame;
}

}  // namespace

std::string zorvan_reply(const ZorvanReplyFields& f) {
    std::string buf(576, '\0');
    // The default command is exactly 16 characters and fills this field without a terminator.
    put(buf, 0, f.command, 16);
    put16(buf, 56, f.vendor_id);
    put16(buf, 58, f.device_id);
    put16(buf, 140, f.device_type);
    std::copy(f.mac.begin(), f.mac.end(), buf.begin() + 146);
    std::copy(f.ip.begin(), f.ip.end(), buf.begin() + 156);
    // The mask is fixed, whatever address the fields carry.
    const std::array<std::uint8_t, 4> mask{255, 255, 255, 0};
    std::copy(mask.begin(), mask.end(), buf.begin() + 160);
    put16(buf, 176, f.cfg_port);
    put16(buf, 180, f.web_port);
    buf[183] = f.dhcp ? 1 : 0;
    put(buf, 192, f.description, 63);
    put(buf, 320, f.version, 31);
    // The limit of 19 leaves byte 467 zero before the next field at 468, so even a cut text ends
    // in a zero; the 7 below does the same for byte 475.
    put(buf, 448, f.device_mode, 19);
    put(buf, 468, f.oem, 7);
    put16(buf, 476, f.channel_count);
    put16(buf, 530, f.onvif_port);
    return buf;
}

ZorvanStandIn::ZorvanStandIn(std::vector<ZorvanDevice> devices, int port, int reply_port)
    : devices_(std::move(devices)), reply_port_(reply_port), fd_(open_listener(port)) {
    // Started in the body, once all members are initialised, because loop() uses them at once.
    if (fd_ >= 0) thread_ = std::jthread([this](std::stop_token st) { loop(st); });
}

// Joins before closing: otherwise the loop could still poll a descriptor that is closed or already
// reused by another open. The join can take up to the 50 ms of one receive().
ZorvanStandIn::~ZorvanStandIn() {
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
    if (fd_ >= 0) ::close(fd_);
}

std::size_t ZorvanStandIn::probes() const {
    std::lock_guard lk(mu_);
    return probes_;
}

void ZorvanStandIn::loop(std::stop_token st) {
    while (!st.stop_requested()) {
        const auto r = receive(fd_, std::chrono::milliseconds(50));
        if (!r) continue;
        const bool v1 = r->data == "ZORVAN.SEARCH.V1", v3 = r->data == "ZORVAN.SEARCH.V3";
        // Only an exact match counts; a probe with even one extra byte is neither counted nor
        // answered.
        if (!v1 && !v3) continue;
        {
            std::lock_guard lk(mu_);
            // Counted before the answers go out, so a higher probes() does not yet mean they were
            // sent.
            ++probes_;
        }
        // Read without the lock because devices_ does not change after construction. A device with
        // an empty list for this probe version stays silent.
        for (const auto& d : devices_)
            for (const auto& reply : v1 ? d.on_v1 : d.on_v3)
                send_from(fd_, d.ip, r->from, reply_port_, reply);
    }
}

// Fields that are not given stay zero and unknown names are ignored. A value of the wrong JSON
// type makes get() throw.
std::string sensor_block(const ordered_json& fields) {
    struct Slot {
        const char* name;
        std::size_t offset, size;
    };
    // broker_port is among the texts: it takes a string such as "1883", not a number.
    static const std::vector<Slot> texts = {{"ip", 0, 20},
                                            {"gateway", 20, 20},
                                            {"netmask", 40, 20},
                                            {"dns", 60, 20},
                                            {"product_model", 88, 20},
                                            {"broker_domain", 116, 100},
                                            {"broker_port", 216, 100},
                                            {"client_id", 316, 100},
                                            {"username", 416, 100},
                                            {"password", 516, 100},
                                            {"subscribe_topic", 616, 100},
                                            {"publish_topic1", 716, 100},
                                            {"publish_topic2", 816, 100},
                                            {"device_sn", 916, 100}};
    static const std::vector<Slot> words = {
        {"software_version_raw", 108, 2}, {"year", 110, 2},      {"month", 112, 2}, {"day", 114, 2},
        {"publish_interval", 1016, 2},    {"work_mode", 1018, 2}};
    // The last listed word ends at 1020, so the final two bytes are always zero.
    std::string block(1022, '\0');
    for (const auto& s : texts)
        if (fields.contains(s.name)) put(block, s.offset, fields[s.name].get<std::string>(), s.size);
    for (const auto& s : words)
        if (fields.contains(s.name)) put16(block, s.offset, fields[s.name].get<int>());
    if (fields.contains("dhcp")) block[80] = fields["dhcp"].get<bool>() ? 1 : 0;
    if (fields.contains("mac")) {
        const auto mac = fields["mac"].get<std::vector<int>>();
        // A shorter list leaves the remaining MAC bytes zero, and entries after the sixth are
        // ignored.
        for (std::size_t i = 0; i < 6 && i < mac.size(); ++i) block[82 + i] = static_cast<char>(mac[i]);
    }
    return block;
}

// The header's last two bytes are 0x03FE, which is 1022, high byte first. They stay so when a
// shortened block is passed, while the CRC covers the bytes really present. A full reply is 4 +
// 1022 + 2 = 1028 bytes.
std::string sensor_reply(const std::string& block) {
    return with_crc(std::string{1, 0x03, 0x03, static_cast<char>(0xFE)} + block);
}

SensorStandIn::SensorStandIn(std::vector<SensorDevice> devices, int port, int reply_port)
    : devices_(std::move(devices)), reply_port_(reply_port), fd_(open_listener(port)) {
    if (fd_ >= 0) thread_ = std::jthread([this](std::stop_token st) { loop(st); });
}

SensorStandIn::~SensorStandIn() {
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
    if (fd_ >= 0) ::close(fd_);
}

void SensorStandIn::set_ack(bool ack) {
    std::lock_guard lk(mu_);
    ack_ = ack;
}

void SensorStandIn::set_others_answer_reads(bool on) {
    std::lock_guard lk(mu_);
    others_answer_ = on;
}

std::vector<SensorFrame> SensorStandIn::received() const {
    std::lock_guard lk(mu_);
    return received_;
}

// Counts all frames since construction, not since the call. Returns false on timeout. As loop()
// holds mu_ for a whole frame, true also means that the answers to the counted frames were sent
// and any new block was stored.
bool SensorStandIn::wait_for(std::size_t frames, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return received_.size() >= frames; });
}

// Gives the block as last written, or an empty string for an address no device has.
std::string SensorStandIn::block(const std::string& ip) const {
    std::lock_guard lk(mu_);
    for (const auto& d : devices_)
        if (d.ip == ip) return d.block;
    return {};
}

void SensorStandIn::loop(std::stop_token st) {
    while (!st.stop_requested()) {
        const auto r = receive(fd_, std::chrono::milliseconds(50));
        if (!r) continue;
        // Held until the end of this round, so a change by set_ack() applies from one frame to the
        // next, never in the middle of one.
        std::unique_lock lk(mu_);
        received_.push_back({r->to, r->data});
        cv_.notify_all();
        const bool probe = r->data == "fosensor";
        // The probe text is also 8 bytes long, but its second byte is the letter o, so it cannot
        // pass for a read.
        const bool read = r->data.size() == 8 && r->data[1] == 0x03;
        const bool write = r->data.size() == 1031 && r->data[1] == 0x10;
        // A probe sent to one device's address is answered by that device alone; sent to an
        // address no device has, such as the broadcast address, it is answered by all.
        for (auto& d : devices_) {
            const bool addressed = r->to == d.ip;
            if (probe && (addressed || !std::any_of(devices_.begin(), devices_.end(),
                                                    [&](const SensorDevice& x) { return x.ip == r->to; }))) {
                send_from(fd_, d.ip, r->from, reply_port_,
                          sensor_reply(d.block.substr(0, d.discovery_bytes)));
            } else if (read && !addressed && others_answer_) {
                send_from(fd_, d.ip, r->from, reply_port_, sensor_reply(d.block));
            }
        }
        // A second pass, so that the addressed sensor's answer leaves after those of the others
        // and a client has to pick the right one by source address.
        for (auto& d : devices_) {
            if (r->to != d.ip) continue;
            if (read) send_from(fd_, d.ip, r->from, reply_port_, sensor_reply(d.block));
            // A write is 7 header bytes, 1022 of block and 2 of CRC, 1031 in all, so the CRC
            // covers the first 1029. On a mismatch the block stays as it was and no
            // acknowledgement is sent.
            if (write && modbus_crc(r->data.substr(0, 1029)) ==
                             static_cast<std::uint16_t>(static_cast<unsigned char>(r->data[1029]) |
                                                        static_cast<unsigned char>(r->data[1030]) << 8)) {
                // Stored even when acknowledgements are off, so a test can have a write that took
                // effect but was not confirmed.
                d.block = r->data.substr(7, 1022);
                if (ack_)
                    send_from(fd_, d.ip, r->from, reply_port_,
                              with_crc({1, 0x10, 0, 0, static_cast<char>(0xFF), 1}));
            }
        }
    }
}

Gen2SpeakerStandIn::Gen2SpeakerStandIn(const std::string& address, int port, ordered_json mqtt,
                                       std::string password)
    : server_(std::make_unique<web::core::HttpServer>()),
      password_(std::move(password)),
      mqtt_(std::move(mqtt)) {
    server_->router().post("/viqcgi", [this](web::core::Request& req) {
        const auto body = req.json_body().value_or(ordered_json());
        std::lock_guard lk(mu_);
        // Recorded before the credentials are checked, so refused requests show up in requests()
        // too.
        requests_.push_back(body);
        const auto header = body.value("header", ordered_json::object());
        if (header.value("username", "") != "admin" || header.value("password", "") != password_)
            return web::core::Response::json(ordered_json{{"error", 10001}});
        const auto command = body["body"].value("command", "");
        if (command == "g.network.mqtt")
            return web::core::Response::json(ordered_json{{"error", 0}, {"network", {{"mqtt", mqtt_}}}});
        if (command == "s.network.mqtt") {
            // Merges key by key: settings the request leaves out keep their values.
            for (const auto& [k, v] : body["body"]["content"]["mqtt"].items()) mqtt_[k] = v;
            // Success is the string "0" here but the number 0 in the read above, so a client meets
            // both forms.
            return web::core::Response::json(ordered_json{{"error", "0"}});
        }
        return web::core::Response::json(ordered_json{{"error", 404}});
    });
    const auto r = server_->listen({"http", address, static_cast<std::uint16_t>(port), nullptr, false, {}});
    port_ = r.port;
    server_->start();
}

// Members are destroyed in reverse order, so mu_ and the recorded data would go before server_;
// stopping it here comes ahead of that.
Gen2SpeakerStandIn::~Gen2SpeakerStandIn() {
    server_->stop();
}

std::vector<ordered_json> Gen2SpeakerStandIn::requests() const {
    std::lock_guard lk(mu_);
    return requests_;
}

ordered_json Gen2SpeakerStandIn::mqtt() const {
    std::lock_guard lk(mu_);
    return mqtt_;
}

Gen1SpeakerStandIn::Gen1SpeakerStandIn(const std::string& address, int port, ordered_json account,
                                       std::string user, std::string password, bool old_firmware)
    : server_(std::make_unique<web::core::HttpServer>()),
      user_(std::move(user)),
      password_(std::move(password)),
      old_firmware_(old_firmware),
      account_(std::move(account)) {
    server_->router().post("/QIV/<path:rest>", [this](web::core::Request& req) {
        std::lock_guard lk(mu_);
        // Recorded first, so failed logins and requests without a token are kept as well.
        requests_.push_back({req.target, req.path, req.headers.value("head")});
        const std::string rest = req.param("rest");
        const std::string token = "t-" + user_;
        // Login comes before the token check because it is what hands out the token: for user
        // "admin" that is "t-admin".
        if (rest.rfind("login/", 0) == 0) {
            // With exceptions off, text that is not JSON gives a discarded value, which is not an
            // object and so ends in the error answer.
            const auto creds = ordered_json::parse(rest.substr(6), nullptr, false);
            if (creds.is_object() && creds.value("user", "") == user_ &&
                creds.value("password", "") == password_)
                return web::core::Response::json(ordered_json::array({"ok", token}));
            return web::core::Response::json(ordered_json::array({"error", nullptr}));
        }
        if (req.headers.value("head") != token) return web::core::Response::text("no", 401);
        if (rest == "Readvalue/get" && !old_firmware_) {
            ordered_json groups = {{"Network", {{"IP", "x"}}}, {"Console", account_}};
            // Groups from set_group() are merged last, so they can also replace "Network" or
            // "Console".
            groups.update(groups_);
            return web::core::Response::json(groups);
        }
        if (rest == "info/get" && old_firmware_) {
            // Here the account is a string holding JSON, not a nested object as above, so the
            // client has to parse it a second time.
            ordered_json groups = {{"Console", account_.dump()}};
            groups.update(groups_);
            return web::core::Response::json(groups);
        }
        const std::string set = "Settings/console_account=";
        if (rest.rfind(set, 0) == 0) {
            const auto written = ordered_json::parse(rest.substr(set.size()), nullptr, false);
            if (!written.is_object()) return web::core::Response::text("bad", 400);
            // Replaces the whole account, so keys missing from the write are gone; a rejected
            // write leaves the old one.
            account_ = written;
            return web::core::Response::text("OK");
        }
        // Only acknowledged: the account and the token stay valid.
        if (rest == "Settings/Hardware=reboot") return web::core::Response::text("OK");
        return web::core::Response::text("not found", 404);
    });
    const auto r = server_->listen({"http", address, static_cast<std::uint16_t>(port), nullptr, false, {}});
    port_ = r.port;
    server_->start();
}

Gen1SpeakerStandIn::~Gen1SpeakerStandIn() {
    server_->stop();
}

std::vector<Gen1SpeakerStandIn::Request> Gen1SpeakerStandIn::requests() const {
    std::lock_guard lk(mu_);
    return requests_;
}

ordered_json Gen1SpeakerStandIn::account() const {
    std::lock_guard lk(mu_);
    return account_;
}

void Gen1SpeakerStandIn::set_group(const std::string& name, ordered_json value) {
    std::lock_guard lk(mu_);
    groups_[name] = std::move(value);
}

}  // namespace qiv::test
