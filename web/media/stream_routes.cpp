// The HTTP routes that start, stop and list the web's API streams and take browser voice chunks.
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "audio/rtp_session_registry.hpp"
#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/json_truth.hpp"
#include "common/log.hpp"
#include "common/safe_path.hpp"
#include "common/text.hpp"
#include "web/core/http.hpp"
#include "web/core/router.hpp"
#include "web/media/music_routes.hpp"
#include "web/media/radio_discovery.hpp"
#include "web/media/radio_store.hpp"
#include "web/media/rtp_stream.hpp"
#include "web/media/web_media.hpp"

namespace qiv::web::media {

namespace fs = std::filesystem;
using core::Request;
using core::Response;

namespace {

constexpr std::uint64_t kChunkBodyLimit = 1 << 20;        // one push-to-talk chunk
constexpr std::uint64_t kUploadBodyLimit = 200ull << 20;  // one audio file

Response not_logged_in() {
    return Response::json(ordered_json{{"success", false}, {"error", "not_logged_in"}}, 401);
}

Response bad_target(const std::string& error) {
    return Response::json(ordered_json{{"success", false}, {"error", error}}, 400);
}

// The JSON object of a request (an empty one without a body); nullopt for any other JSON.
std::optional<ordered_json> body_object(const Request& req) {
    // Without a body the object is empty and the handlers go on with their defaults, whereas a
    // JSON list or number ends in their 400 answer.
    const ordered_json body = req.json_body().value_or(ordered_json::object());
    if (!body.is_object()) return std::nullopt;
    return body;
}

// Only an IPv4 multicast group reaches ffmpeg's target or a socket.
bool is_multicast_ipv4(const std::string& text) {
    // inet_pton takes only the dotted form of an IPv4 address, so host names and IPv6 texts fail
    // here without a lookup.
    in_addr a{};
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    // ntohl brings the first octet into the top eight bits, so shifting by 24 leaves just that
    // octet: 0xEF010203 gives 0xEF, which is 239.
    const auto first = static_cast<unsigned>(ntohl(a.s_addr) >> 24);
    return first >= 224 && first <= 239;
}

// A port given as a number or a text of digits, 1..65535.
std::optional<int> port_value(const ordered_json& v) {
    if (v.is_number_integer()) {
        // The value is read as 64 bits and tested before it is narrowed, so a number far above
        // 65535 cannot wrap into the valid range.
        const auto n = v.get<long long>();
        if (n >= 1 && n <= 65535) return static_cast<int>(n);
        return std::nullopt;
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // The range is tested before the cast, which keeps the cast defined. 5004.0 gives 5004,
        // while 5004.5 is refused because it changes when cut to an integer.
        if (d >= 1 && d <= 65535 && d == static_cast<double>(static_cast<int>(d))) return static_cast<int>(d);
        return std::nullopt;
    }
    if (!v.is_string()) return std::nullopt;
    const std::string t = common::trim(v.get<std::string>());
    // Five characters at most keep std::stoi from overflowing. "70000" passes this test and is
    // refused by the range check further down.
    if (t.empty() || t.size() > 5) return std::nullopt;
    for (char c : t)
        if (c < '0' || c > '9') return std::nullopt;
    const int n = std::stoi(t);
    if (n < 1 || n > 65535) return std::nullopt;
    return n;
}

// A value that is not text is returned as its JSON text, so a client id sent as 5 becomes "5".
// Null counts as absent.
std::string text_field(const ordered_json& body, const char* key, const std::string& fallback) {
    const auto it = body.find(key);
    if (it == body.end() || it->is_null()) return fallback;
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// Takes a number or a text that reads as one, so 0.5 and "0.5" are equal. Null, lists and
// unreadable text give the fallback instead of an error.
double number_field(const ordered_json& body, const char* key, double fallback) {
    const auto it = body.find(key);
    if (it == body.end()) return fallback;
    if (it->is_number()) return it->get<double>();
    if (it->is_string()) {
        if (const auto v = audio::parse_python_float(it->get<std::string>())) return *v;
    }
    return fallback;
}

// A name reduced to ASCII letters, digits, ".", "_" and "-", without directory parts.
std::string safe_upload_name(const std::string& given) {
    // Cuts at the last slash of either kind, because a browser may send a Windows path: "C:\x\my
    // song.mp3" gives "mysong.mp3".
    std::string base = given;
    const auto cut = base.find_last_of("/\\");
    if (cut != std::string::npos) base = base.substr(cut + 1);
    std::string out;
    for (char c : base)
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-') out += c;
    while (!out.empty() && out.front() == '.') out.erase(out.begin());
    // Leading dots are already gone, so the result is neither a hidden file nor a step up the
    // tree. A name of dots alone becomes "audio", and one written entirely in non-ASCII letters
    // before ".mp3" becomes "mp3".
    return out.empty() ? "audio" : out;
}

}  // namespace

// A file is looked up only in the music and alarm folders, by its real path: a link there may
// lead elsewhere inside its folder, never out of it.
std::optional<std::string> WebMedia::resolve_stream_file(std::string name, bool& alarm) const {
    // Clients may name a file with the music folder in front, so "music/a.mp3" and "a.mp3" are
    // looked up alike.
    if (name.starts_with("music/")) name = name.substr(6);
    const fs::path given(name);
    // Looks for the file in one folder. A relative name is joined to it by confined_file; a full
    // path must already lie inside it and be a regular file, so a directory is not accepted.
    const auto in = [&](const fs::path& dir) -> std::optional<fs::path> {
        if (!given.is_absolute()) return common::confined_file(dir, name);
        auto real = common::real_path_inside(dir, given);
        std::error_code ec;
        if (!real || !fs::is_regular_file(*real, ec)) return std::nullopt;
        return real;
    };
    // A name is the music folder's first; a full path the alarm folder's when it lies there.
    const bool music_first = !given.is_absolute();
    // The pair sets the order of the search: a relative name gives {false, true}, music then
    // alarm, and a full path gives {true, false}, alarm then music.
    for (const bool is_alarm : {!music_first, music_first}) {
        if (auto p = in(is_alarm ? ctx_.alarm_dir : ctx_.music_dir)) {
            // Written only when a file is found, so the caller must set a starting value itself.
            alarm = is_alarm;
            return p->string();
        }
    }
    return std::nullopt;
}

void WebMedia::register_routes(core::Router& router) {
    // Control routes answer 401 to a caller who may not control, before their handler.
    const auto guarded = [this](Response (WebMedia::*route)(Request&)) -> core::Handler {
        // The handlers capture `this`, so the WebMedia object must outlive the router that holds
        // them.
        return [this, route](Request& req) {
            if (ctx_.access && !ctx_.access->may_control(req)) return not_logged_in();
            return (this->*route)(req);
        };
    };
    const auto open = [this](Response (WebMedia::*route)(Request&)) -> core::Handler {
        return [this, route](Request& req) { return (this->*route)(req); };
    };
    // Uploads are refused before their body is read.
    const core::RouteGuard head_guard = [this](Request& req) -> std::optional<Response> {
        if (ctx_.access && !ctx_.access->may_control(req)) return not_logged_in();
        return std::nullopt;
    };

    router.post("/api/start_rtp_stream", guarded(&WebMedia::handle_start_rtp_stream),
                {.max_body_bytes = 64 * 1024});
    router.post("/api/stop_rtp_stream", guarded(&WebMedia::handle_stop_rtp_stream),
                {.max_body_bytes = 64 * 1024});
    // The access check is made twice for the two upload routes: head_guard before the body is
    // taken in, and the guarded wrapper again before the handler.
    router.post("/api/audio_chunk", guarded(&WebMedia::handle_audio_chunk),
                {.max_body_bytes = kChunkBodyLimit, .accepts_multipart = true, .guard = head_guard});
    router.post("/api/upload_and_stream", guarded(&WebMedia::handle_upload_and_stream),
                {.max_body_bytes = kUploadBodyLimit, .accepts_multipart = true, .guard = head_guard});
    // These three routes only report state, so they are registered without the control check.
    router.get("/api/active_streams", open(&WebMedia::handle_active_streams));
    router.get("/api/stream_info/<client_id>", open(&WebMedia::handle_stream_info));
    router.get("/api/mc_stream_status", open(&WebMedia::handle_mc_stream_status));

    // The three helpers are used without a null check, so they must exist before this method is
    // called.
    music_->register_routes(router);
    radio_->register_routes(router);
    radio_store_->register_routes(router);
}

// Starts a file stream or, when no file is named, a microphone stream. Everything that can be
// refused is checked first, then the port is cleared, ffmpeg started, the stream registered and
// the speakers told. That order keeps a bad request from silencing what is playing.
Response WebMedia::handle_start_rtp_stream(Request& req) {
    try {
        const auto given = body_object(req);
        if (!given) return bad_target("invalid request: a JSON object is expected");
        const ordered_json& body = *given;
        const std::string destination = text_field(body, "destination", DEFAULT_RTP_DEST);
        if (!is_multicast_ipv4(destination)) return bad_target("invalid destination");
        // The default port applies only when the key is absent; an explicit null reaches
        // port_value and is refused.
        const auto port = port_value(body.value("port", ordered_json(DEFAULT_RTP_PORT)));
        if (!port) return bad_target("invalid port");
        double volume = number_field(body, "volume", 0.8);
        // The default id holds the caller's address and the time in seconds. The takeover test
        // further down searches for that address in the old stream's id.
        const std::string client_id = text_field(
            body, "client_id",
            "web_" + req.peer_address + "_" + std::to_string(static_cast<long long>(clock_->wall_seconds())));
        const std::string file = text_field(body, "file", "");

        // The file is found before the port is freed: a bad name stops nothing.
        std::optional<std::string> path;
        std::string stream_type = "microphone";
        if (!file.empty()) {
            bool alarm = false;
            path = resolve_stream_file(file, alarm);
            if (!path) {
                std::string shown = file.starts_with("music/") ? file.substr(6) : file;
                return Response::json(
                    ordered_json{{"success", false}, {"error", "فایل " + shown + " یافت نشد"}}, 500);
            }
            // A file counts as an alarm if it was found in the alarm folder or if its name
            // contains "alarm" in any case of letters, so "Alarm1.mp3" in the music folder does
            // too.
            const bool alarm_name = common::to_lower(file).find("alarm") != std::string::npos;
            stream_type = alarm || alarm_name ? "alarm" : "music";
        } else {
            // Only a microphone's volume is clamped here, so 1.5 becomes 1.0; a file's volume is
            // passed on as it was given.
            volume = std::clamp(volume, 0.0, 1.0);
        }

        release_port_for_play(std::to_string(*port));

        for (const auto& id : stream_ids()) {
            // stream_ids gives a list taken earlier, so a stream may have ended since then and is
            // skipped.
            const auto old = stream(id);
            if (!old || old->port != *port) continue;
            // The caller is taken for the old stream's own client if it names that stream as its
            // current one, asks for the next track, or has its address in the stream's id.
            const bool same = text_field(body, "current_client_id", "") == id ||
                              common::field_flag(body, "is_next_track") ||
                              (!req.peer_address.empty() && id.find(req.peer_address) != std::string::npos);
            // Sent before the stop, so pages learn which client takes over the port while the old
            // id still means something to them.
            broadcast(
                "stream_interrupted",
                {{"client_id", id}, {"port", *port}, {"new_client_id", client_id}, {"same_client", same}});
            stop_ffmpeg_stream(id);
            // When another client held the port, this request only frees it and names the stream
            // it ended; the caller has to ask again to start its own. A caller replacing its own
            // stream goes straight on.
            if (!same)
                return Response::json(ordered_json{
                    {"success", true},
                    {"connection_terminated", true},
                    {"message", "پورت " + std::to_string(*port) +
                                    " قبلا در حال استفاده بود. استریم قبلی متوقف شد. لطفا دوباره تلاش کنید."},
                    {"terminated_client_id", id}});
        }

        // An empty `path` means the microphone. The result's client_id, not the requested one, is
        // used from here on for registering and answering.
        auto started = start_ffmpeg_stream(path, destination, *port, volume, "192k", client_id);
        if (!started.success)
            return Response::json(ordered_json{{"success", false}, {"error", started.error}}, 500);
        WebStreamEntry entry = entry_of(started, destination, *port, path, volume);
        entry.is_microphone = !path;
        entry.stream_type = stream_type;
        // Registered only after a successful start, so a failed one leaves no entry in the stream
        // list.
        register_stream(started.client_id, entry);

        // The equalizer values are read at each start and put into the play URL, so the message
        // carries the settings of that moment.
        const auto [preamp, bands] = get_equalizer_settings();
        const std::string url = audio::build_speaker_play_url(destination, std::to_string(*port),
                                                              audio::caching_ms_for("mic"), preamp, bands);
        publish("call_topic", play_message(url, *port, stream_type), true);

        if (!path) {
            // The notice names the microphone by its port, for example "microphone_5004". The stop
            // and status routes build the same form for voice chunks, so they have to change
            // together.
            const std::string mic = "microphone_" + std::to_string(*port);
            const ordered_json speakers = speaker_list(*port);
            // The volume goes out in percent. It was clamped to 0..1 above, so 0.8 is sent as 80.
            const ordered_json notice = {{"client_id", mic},
                                         {"port", *port},
                                         {"speakers", speakers},
                                         {"file", "Microphone Stream"},
                                         {"volume", volume <= 1 ? volume * 100 : volume},
                                         {"stream_type", "microphone"},
                                         {"start_time", clock_->wall_seconds()},
                                         {"server_id", console_name()}};
            publish("qiv/mc_stream/start", notice.dump(), false);
            _web_publish_lease({std::to_string(*port)}, mic, "mic");
        }
        broadcast("stream_started", {{"client_id", started.client_id},
                                     {"port", *port},
                                     {"destination", destination},
                                     {"file", path ? ordered_json(file) : ordered_json(nullptr)},
                                     {"is_microphone", !path}});
        return Response::json(ordered_json{{"success", true},
                                           {"message", "پخش با موفقیت آغاز شد"},
                                           {"client_id", started.client_id},
                                           {"destination", destination},
                                           {"port", *port},
                                           {"is_microphone", !path},
                                           {"file", path ? ordered_json(file) : ordered_json(nullptr)}});
    } catch (const std::exception& e) {
        return Response::json(
            ordered_json{{"success", false}, {"error", std::string("خطا در شروع پخش: ") + e.what()}}, 500);
    }
}

// Offers several ways to stop, tried in a fixed order: everything or all microphones, then one
// port, then one client. The first form that fits answers the request, and a request that fits
// none gets a 400.
Response WebMedia::handle_stop_rtp_stream(Request& req) {
    try {
        const auto given = body_object(req);
        if (!given)
            return Response::json(
                ordered_json{{"success", false}, {"message", "invalid request: a JSON object is expected"}},
                400);
        const ordered_json& body = *given;
        // Works on the entry fetched before the stop, so the answer can still describe a stream
        // that has since left the registry.
        const auto row = [](const std::string& id, const WebStreamEntry& e) {
            return ordered_json{{"client_id", id},
                                {"port", e.port},
                                {"destination", e.destination},
                                {"file", e.file ? ordered_json(*e.file) : ordered_json(nullptr)}};
        };
        if (common::field_flag(body, "stop_all") || common::field_flag(body, "stop_only_microphone")) {
            // stop_all wins when both flags are set, so files are then stopped as well.
            const bool mic_only = !common::field_flag(body, "stop_all");
            ordered_json stopped = ordered_json::array();
            for (const auto& id : stream_ids()) {
                const auto e = stream(id);
                if (!e || (mic_only && !e->is_microphone)) continue;
                if (mic_only) {
                    broadcast("stream_stop_mic",
                              {{"client_id", id}, {"port", e->port}, {"destination", e->destination}});
                } else {
                    broadcast("stream_stop_all", row(id, *e));
                }
                // A stream that could not be stopped is left out of the list, and no stop message
                // goes out for it, although its broadcast has already been sent.
                if (!stop_ffmpeg_stream(id)) continue;
                publish_call_topic_stop(e->port);
                if (e->is_microphone) publish_mc_stream_stop(id, e->port, "");
                stopped.push_back(row(id, *e));
            }
            const std::string n = std::to_string(stopped.size());
            return Response::json(
                ordered_json{{"success", true},
                             {"message", mic_only ? "تمام استریمهای میکروفون متوقف شدند (" + n + " استریم)"
                                                  : "تمام استریمها متوقف شدند (" + n + " استریم)"},
                             {"stopped_streams", stopped}});
        }
        // The port counts only together with specific_port. A body with a port alone moves on to
        // the client_id form.
        if (common::field_flag(body, "specific_port") && body.contains("port")) {
            const auto port = port_value(body["port"]);
            const std::string shown = text_field(body, "port", "");
            ordered_json stopped = ordered_json::array();
            // An unreadable port is not an error of its own: nothing is searched, and the request
            // ends in the "none found" answer below.
            if (port) {
                for (const auto& id : stream_ids()) {
                    const auto e = stream(id);
                    if (!e || e->port != *port) continue;
                    broadcast("stream_stop_port", row(id, *e));
                    stop_ffmpeg_stream(id);
                    publish_call_topic_stop(*port);
                    if (e->is_microphone) publish_mc_stream_stop(id, *port, id);
                    stopped.push_back(row(id, *e));
                }
                if (ctx_.others) ctx_.others->stop_cast_on_port(*port, "");
                // The keys are copied under mu_ and the senders stopped after it is released, so
                // no sender is stopped in the middle of the walk over the map.
                std::vector<std::string> keys;
                {
                    std::lock_guard lk(mu_);
                    for (const auto& [key, sender] : rtp_streams_)
                        if (sender->dest_port() == *port) keys.push_back(key);
                }
                for (const auto& key : keys) {
                    stop_chunk_sender(key, true);
                    stopped.push_back({{"client_id", key},
                                       {"port", *port},
                                       {"destination", nullptr},
                                       {"file", "Microphone Stream"}});
                }
                // Voice senders share one event for the port, however many there were, while the
                // answer lists each by its key.
                if (!keys.empty())
                    broadcast("stream_stop_mic", {{"client_id", "microphone_" + std::to_string(*port)},
                                                  {"port", *port},
                                                  {"web_client_id", nullptr},
                                                  {"destination", nullptr}});
            }
            if (stopped.empty())
                return Response::json(ordered_json{
                    {"success", false}, {"message", "هیچ استریمی روی پورت " + shown + " یافت نشد"}});
            return Response::json(ordered_json{{"success", true},
                                               {"message", "استریم روی پورت " + shown + " متوقف شد"},
                                               {"stopped_streams", stopped}});
        }
        const std::string client_id = text_field(body, "client_id", "");
        if (!client_id.empty()) {
            // A copy of the entry is needed past this point, because the messages and the answer
            // use its port, file and destination after the stream has been stopped.
            const auto e = stream(client_id);
            if (!e)
                return Response::json(
                    ordered_json{{"success", false}, {"message", "کلاینت " + client_id + " یافت نشد"}});
            broadcast("stream_stop_client", row(client_id, *e));
            if (!stop_ffmpeg_stream(client_id))
                return Response::json(
                    ordered_json{{"success", false}, {"message", "خطا در توقف استریم کلاینت " + client_id}});
            // A port of 0 means there is none to announce, so the speakers get no stop message.
            if (e->port) publish_call_topic_stop(e->port);
            if (e->is_microphone) publish_mc_stream_stop(client_id, e->port, "");
            return Response::json(
                ordered_json{{"success", true},
                             {"message", "استریم کلاینت " + client_id + " متوقف شد"},
                             {"stopped_streams", ordered_json::array({row(client_id, *e)})},
                             {"client_id", client_id},
                             {"port", e->port},
                             {"destination", e->destination},
                             {"file", e->file ? ordered_json(*e->file) : ordered_json(nullptr)}});
        }
        return Response::json(
            ordered_json{{"success", false},
                         {"message",
                          "پارامترهای ناکافی: باید یکی از client_id، port (با specific_port=true)، "
                          "stop_all یا stop_only_microphone مشخص شود"}},
            400);
    } catch (const std::exception& e) {
        return Response::json(
            ordered_json{{"success", false}, {"message", std::string("خطا در توقف استریم: ") + e.what()}},
            500);
    }
}

// Sends one piece of browser voice to a multicast group. The first chunk for a target creates a
// sender and tells the speakers to play; later chunks reuse it. There is no closing call here, so
// senders that fall silent are cleared when a chunk for another target arrives.
Response WebMedia::handle_audio_chunk(Request& req) {
    try {
        {
            // While a file is playing on any port, voice is refused with 409. The lock covers just
            // this check and is released before the request's audio is read.
            std::lock_guard lk(mu_);
            for (const auto& [id, e] : web_streams_)
                if (!e.is_microphone && e.file)
                    return Response::json(
                        ordered_json{{"error", "فایل در حال پخش است، میکروفون غیرفعال شده است"}}, 409);
        }
        const std::string destination = req.headers.value("X-RTP-Destination", DEFAULT_RTP_DEST);
        if (!is_multicast_ipv4(destination)) return bad_target("invalid destination");
        // The header text is wrapped as JSON so that it follows the same port rules as the other
        // routes; without a header the default port passes through the same check.
        const auto port =
            port_value(ordered_json(req.headers.value("X-RTP-Port", std::to_string(DEFAULT_RTP_PORT))));
        if (!port) return bad_target("invalid port");
        std::string audio;
        if (const auto* f = req.file("audio")) {
            // A part that cannot be read becomes empty and falls under the size check below, so it
            // answers 400 like any other short chunk.
            audio = common::read_file(f->path).value_or("");
        } else if (auto field = req.form_field("audio")) {
            audio = std::move(*field);
        } else {
            return Response::json(ordered_json{{"error", "No audio data"}}, 400);
        }
        if (audio.size() < 10) return Response::json(ordered_json{{"error", "Audio data too small"}}, 400);

        // The monotonic clock measures the silence, so setting the system time does not make a
        // live sender look idle.
        const double now = clock_->monotonic_seconds();
        // The key joins destination and port, so browsers sending to the same target share one
        // sender. The "http_" prefix is how the sweep below recognises senders made here.
        const std::string key = "http_" + destination + "_" + std::to_string(*port);
        std::vector<std::string> silent;
        {
            std::lock_guard lk(mu_);
            // More than 10 seconds without a chunk counts as silent. The present target is exempt,
            // so a speaker who pauses for 15 seconds and goes on keeps the sender if it is still
            // active.
            for (const auto& [k, s] : rtp_streams_)
                if (k != key && k.starts_with("http_") && now - s->last_chunk_ts() > 10) silent.push_back(k);
        }
        for (const auto& k : silent) {
            std::shared_ptr<RTPStream> s;
            {
                std::lock_guard lk(mu_);
                const auto it = rtp_streams_.find(k);
                // Another request may have removed the sender since the keys were gathered. Only
                // the one that takes it out of the map stops it, so it is not stopped or announced
                // twice.
                if (it == rtp_streams_.end()) continue;
                s = it->second;
                rtp_streams_.erase(it);
                mc_web_client_ids_.erase(k);
            }
            // Done after mu_ is released, so other requests do not wait on the registry while the
            // sender stops; the shared pointer keeps it alive.
            s->stop();
            publish_call_topic_stop(s->dest_port());
        }

        std::shared_ptr<RTPStream> sender;
        {
            // chunk_mu_ makes finding and creating one step, so two first chunks for one target
            // cannot open two senders. It is taken before mu_, and code that needs both must keep
            // that order.
            std::lock_guard lk(chunk_mu_);
            {
                std::lock_guard reg(mu_);
                // A sender that is still in the map but no longer active is not reused; the branch
                // below clears it and makes a new one.
                if (const auto it = rtp_streams_.find(key); it != rtp_streams_.end() && it->second->active())
                    sender = it->second;
            }
            if (!sender) {
                stop_chunk_sender(key, false);
                release_port_for_play(std::to_string(*port));
                try {
                    sender = std::make_shared<RTPStream>(destination, *port, clock_);
                } catch (const std::exception& e) {
                    return Response::json(
                        ordered_json{{"error", std::string("Could not create RTP stream: ") + e.what()}},
                        500);
                }
                // Stamped before it enters the map, so a sweep in another request sees a fresh
                // time and does not remove it as silent.
                sender->set_last_chunk_ts(now);
                {
                    std::lock_guard reg(mu_);
                    rtp_streams_[key] = sender;
                }
                // The play message goes out when a sender is created, not for each chunk.
                publish_play(destination, *port, "mic");
            }
        }
        // Needed for a reused sender, whose time would otherwise stay at its first chunk and make
        // it look silent after 10 seconds.
        sender->set_last_chunk_ts(now);
        try {
            if (!sender->send_audio(audio))
                return Response::json(ordered_json{{"error", "Error sending audio data"}}, 500);
        } catch (const std::exception& e) {
            return Response::json(ordered_json{{"error", std::string("RTP send error: ") + e.what()}}, 500);
        }
        return Response::json(ordered_json{{"success", true}});
    } catch (const std::exception& e) {
        return Response::json(ordered_json{{"error", e.what()}}, 500);
    }
}

// Stores an uploaded file in the temp folder and streams it at full volume. The form fields are
// checked before a port is freed or a file written, so a refused upload leaves neither a file nor
// a stopped stream behind.
Response WebMedia::handle_upload_and_stream(Request& req) {
    try {
        const auto* upload = req.file("audio_file");
        if (!upload) return Response::json(ordered_json{{"error", "فایل صوتی ارسال نشده است"}}, 400);
        if (upload->filename.empty())
            return Response::json(ordered_json{{"error", "نام فایل نامعتبر است"}}, 400);
        const std::string destination = req.form_field("destination").value_or(DEFAULT_RTP_DEST);
        if (!is_multicast_ipv4(destination)) return bad_target("invalid destination");
        const auto port =
            port_value(ordered_json(req.form_field("port").value_or(std::to_string(DEFAULT_RTP_PORT))));
        if (!port) return bad_target("invalid port");
        const double now = clock_->wall_seconds();
        std::string client_id = req.form_field("client_id").value_or("");
        if (client_id.empty())
            client_id = "upload_" + req.peer_address + "_" + std::to_string(static_cast<long long>(now));

        release_port_for_play(std::to_string(*port));
        // Microphone streams are stopped on every port, not just the requested one, before the
        // file starts.
        for (const auto& id : stream_ids())
            if (const auto e = stream(id); e && e->is_microphone) stop_ffmpeg_stream(id);

        const fs::path dir = ctx_.install_root / "temp";
        std::error_code ec;
        fs::create_directories(dir, ec);
        // The time in seconds and the reduced name form the file name, for example
        // "upload_1700000000_mysong.mp3", so the client's own path plays no part in where it
        // lands.
        const fs::path dest = dir / ("upload_" + std::to_string(static_cast<long long>(now)) + "_" +
                                     safe_upload_name(upload->filename));
        std::string error;
        // A failed save is thrown to reach the handler's catch, which answers 500 with the reason.
        if (!upload->save_to(dest, &error)) throw std::runtime_error(error);
        auto started = start_ffmpeg_stream(dest.string(), destination, *port, 1.0, "192k", client_id);
        if (!started.success) {
            // No stream entry refers to the file after a failed start, so it has to be removed
            // here.
            fs::remove(dest, ec);
            return Response::json(
                ordered_json{{"success", false},
                             {"error", started.error.empty() ? "خطا در شروع پخش فایل" : started.error}},
                500);
        }
        WebStreamEntry entry = entry_of(started, destination, *port, dest.string(), 1.0);
        // Marks the file as the web's own temporary copy. It must be set before register_stream
        // receives the entry.
        entry.is_temp_file = true;
        register_stream(started.client_id, entry);
        publish_play(destination, *port, "web_file");
        return Response::json(ordered_json{
            {"success", true},
            {"message", "پخش فایل آپلودی به " + destination + ":" + std::to_string(*port) + " آغاز شد"},
            {"destination", destination},
            {"port", *port},
            {"filename", upload->filename},
            {"client_id", started.client_id},
            {"is_microphone", false}});
    } catch (const std::exception& e) {
        return Response::json(ordered_json{{"error", std::string("خطا در آپلود و پخش فایل: ") + e.what()}},
                              500);
    }
}

Response WebMedia::handle_active_streams(Request&) {
    try {
        // The list is fetched once, so `count` agrees with the ids sent even if a stream ends
        // meanwhile.
        const auto ids = stream_ids();
        return Response::json(ordered_json{{"success", true}, {"client_ids", ids}, {"count", ids.size()}});
    } catch (const std::exception& e) {
        return Response::json(
            ordered_json{{"error", std::string("خطا در دریافت لیست پخشهای فعال: ") + e.what()}}, 500);
    }
}

Response WebMedia::handle_stream_info(Request& req) {
    try {
        const std::string id = req.param("client_id");
        const auto e = stream(id);
        if (!e)
            return Response::json(ordered_json{{"success", false}, {"error", "کلاینت " + id + " یافت نشد"}},
                                  404);
        // The duration is the wall clock now minus the start time, in seconds: a stream begun at
        // 1000.0 and asked about at 1012.5 gives 12.5. Changing the system time therefore shifts
        // it.
        return Response::json(ordered_json{{"success", true},
                                           {"client_id", id},
                                           {"destination", e->destination},
                                           {"port", e->port},
                                           {"file", e->file ? ordered_json(*e->file) : ordered_json(nullptr)},
                                           {"is_microphone", e->is_microphone},
                                           {"start_time", e->start_time},
                                           {"duration", clock_->wall_seconds() - e->start_time}});
    } catch (const std::exception& e) {
        return Response::json(
            ordered_json{{"error", std::string("خطا در دریافت اطلاعات استریم: ") + e.what()}}, 500);
    }
}

// Looks in two places, since a microphone can run as a registered stream or as a voice sender tied
// to a web client. The registered stream is tried first. An unknown or absent id is not an error
// and answers inactive.
Response WebMedia::handle_mc_stream_status(Request& req) {
    try {
        std::string id = req.query_param("web_client_id").value_or("");
        if (id.empty()) id = req.query_param("client_id").value_or("");
        if (id.empty()) return Response::json(ordered_json{{"active", false}});
        if (const auto e = stream(id); e && e->is_microphone)
            return Response::json(ordered_json{{"active", true}, {"port", e->port}, {"client_id", id}});
        // The owner map and the sender map are read under one lock, so the key found in the first
        // is looked up in the second without a change in between.
        std::lock_guard lk(mu_);
        for (const auto& [key, owner] : mc_web_client_ids_) {
            if (owner != id) continue;
            const auto it = rtp_streams_.find(key);
            // An owner may be noted without a sender under its key; that pair is passed over, and
            // the search goes on with the client's other keys.
            if (it == rtp_streams_.end()) continue;
            const int port = it->second->dest_port();
            return Response::json(ordered_json{
                {"active", true}, {"port", port}, {"client_id", "microphone_" + std::to_string(port)}});
        }
        return Response::json(ordered_json{{"active", false}});
    } catch (const std::exception& e) {
        // A failure still carries `active` as false, so a polling page can read the same field in
        // each answer.
        return Response::json(ordered_json{{"active", false}, {"error", e.what()}});
    }
}

}  // namespace qiv::web::media
