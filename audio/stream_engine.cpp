/*
 * Sends audio sources as MP3 over RTP through GStreamer, with one session per stream id. A session
 * turns its spec into a pipeline on the first play, keeps the state flags, and learns of errors
 * and end of stream by polling the bus, so somebody has to keep calling poll(). The engine holds
 * the sessions by id and owns a main loop thread that runs queued calls one after another. The
 * process-like wrapper queues volume and seek there, but polls and terminates on the caller's
 * thread, so a session is used from several threads.
 */
#include "audio/stream_engine.hpp"

#include "common/clock.hpp"
#include "common/env.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

#include <gst/gst.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>

namespace qiv::audio {

namespace {

using common::log;

// Counts the Pipeline objects of all sessions together, not the sessions: one that was never built
// adds nothing, and a stopped one still counts until it is destroyed.
std::atomic<int> g_live_pipelines{0};

// The first caller runs the initialisation and later ones get the stored result, so a failed start
// is not tried again in this process. On Windows the result stays false unless the environment
// flag is set.
bool gst_load() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
#ifdef _WIN32
        if (!common::env_flag("QIV_ALLOW_GSTREAMER_WINDOWS", false)) return;
#endif
        GError* err = nullptr;
        ok = gst_init_check(nullptr, nullptr, &err);
        if (err) {
            log(std::string("GStreamer init failed: ") + err->message);
            g_error_free(err);
        }
    });
    return ok;
}

// NaN has to be caught before std::clamp, which would pass it through. Infinity also gives 0.0 and
// not the upper limit, so a broken value mutes; 3.5 becomes 2.0 and -1 becomes 0.0.
double clamp_gain(double v) {
    if (!std::isfinite(v)) return 0.0;
    return std::clamp(v, 0.0, 2.0);
}

bool is_http_url(const std::string& path) {
    const std::string lower = common::to_lower(path);
    return lower.starts_with("http://") || lower.starts_with("https://");
}

bool is_windows() {
#ifdef _WIN32
    return true;
#else
    return false;
#endif
}

std::string error_text(GError* err) {
    return err && err->message ? err->message : "unknown error";
}

// Encoder tail shared by every described pipeline. Host and port are set as properties later.
// udpsink's "ttl" is the unicast TTL; multicast needs "ttl-mc".
std::string tail_description(int bitrate, bool mirror) {
    // The volume sits ahead of the tee, so the mirror's gain multiplies the stream's: 0.5 here and
    // 0.6 on mirror_vol leave the loudspeaker at 0.3.
    std::string s = " ! audioconvert ! audioresample ! " + std::string(kSpeakerCaps) + " ! volume name=vol";
    if (mirror) {
        // The loudspeaker must not become the pipeline's clock: a sink that plays in bursts (or
        // stalls) would pace the RTP stream with it, and the copy itself stutters.
        s += " ! tee name=mirror_tee";
        // The leaky queue drops its oldest buffers when the loudspeaker branch falls behind, so
        // the tee is not held up and the RTP branch goes on. The valve starts closed: the copy
        // stays silent until set_local_mirror opens it.
        s += " mirror_tee. ! queue leaky=downstream max-size-buffers=100 ! valve name=mirror_valve drop=true"
             " ! volume name=mirror_vol volume=0.6 ! audioconvert ! audioresample"
             " ! pulsesink name=mirror_sink sync=false provide-clock=false";
        // Naming the tee again opens its second branch, to which the encoder part below attaches.
        // Without a mirror the same part follows the volume directly.
        s += " mirror_tee.";
    }
    s += " ! lamemp3enc target=1 bitrate=" + std::to_string(bitrate) + " cbr=true ! rtpmpapay ! " +
         std::string(kRtpMpaCaps) +
         " ! udpsink name=rtp_sink auto-multicast=true ttl-mc=" + std::to_string(kMulticastTtl) +
         " sync=true";
    return s;
}

GstElement* parse(const std::string& description, std::string* error) {
    GError* err = nullptr;
    GstElement* p = gst_parse_launch_full(description.c_str(), nullptr, GST_PARSE_FLAG_FATAL_ERRORS, &err);
    // An error counts as failure even when GStreamer also returned a partly built pipeline, which
    // is released here. The caller gets a pipeline or nullptr with the reason, never both.
    if (err) {
        *error = error_text(err);
        g_error_free(err);
        if (p) gst_object_unref(p);
        return nullptr;
    }
    if (!p) *error = "pipeline did not build";
    return p;
}

// Paths and device names go in as properties, never into the description text, so no name can
// change what the pipeline does.
void set_string_property(GstElement* pipeline, const char* element, const char* prop, const std::string& v) {
    GstElement* e = gst_bin_get_by_name(GST_BIN(pipeline), element);
    // A pipeline without the element, such as one built without the mirror branch, is left as it
    // is.
    if (!e) return;
    g_object_set(e, prop, v.c_str(), nullptr);
    gst_object_unref(e);
}

// uridecodebin creates its pads only after opening the source, so this link cannot be made while
// building. The first audio pad wins: a pad with caps like video/x-raw is turned away, and a
// second audio pad finds the sink already linked. A pad that has no caps yet is tried as audio.
void on_uridecodebin_pad(GstElement*, GstPad* pad, gpointer data) {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
        bool audio = true;
        if (gst_caps_get_size(caps) > 0) {
            const char* name = gst_structure_get_name(gst_caps_get_structure(caps, 0));
            audio = name && g_str_has_prefix(name, "audio/");
        }
        gst_caps_unref(caps);
        if (!audio) return;
    }
    GstPad* sink = gst_element_get_static_pad(GST_ELEMENT(data), "sink");
    if (!sink) return;
    if (!gst_pad_is_linked(sink)) {
        GstPadLinkReturn r = gst_pad_link(pad, sink);
        if (GST_PAD_LINK_FAILED(r))
            log("uridecodebin pad link failed: " + std::to_string(static_cast<int>(r)));
    }
    gst_object_unref(sink);
}

// Requires spec.audio_path, which build() checks before calling. The names vol and rtp_sink match
// those in tail_description, so build() and Pipeline find the elements in either kind of pipeline.
// Host and port are left to build().
GstElement* build_http_pipeline(const GstSessionSpec& spec, std::string* error) {
    GstElement* src = gst_element_factory_make("uridecodebin", "src");
    if (!src) {
        *error = "GStreamer uridecodebin not available (install gstreamer base plugins)";
        return nullptr;
    }
    struct Named {
        const char* factory;
        const char* name;
        GstElement* e;
    };
    // The array order is the link order, and the indices 2, 4, 6 and 7 used below depend on it.
    Named parts[] = {{"audioconvert", "convert", nullptr},    {"audioresample", "resample", nullptr},
                     {"capsfilter", "speaker_caps", nullptr}, {"volume", "vol", nullptr},
                     {"lamemp3enc", "encoder", nullptr},      {"rtpmpapay", "payloader", nullptr},
                     {"capsfilter", "rtp_caps", nullptr},     {"udpsink", "rtp_sink", nullptr}};
    bool missing = false;
    for (auto& p : parts) {
        p.e = gst_element_factory_make(p.factory, p.name);
        missing = missing || !p.e;
    }
    if (missing) {
        // An element not yet in a bin carries a floating reference; ref_sink turns it into an
        // owned one that unref can release.
        gst_object_unref(gst_object_ref_sink(src));
        for (auto& p : parts)
            if (p.e) gst_object_unref(gst_object_ref_sink(p.e));
        *error = "Missing GStreamer element for HTTP pipeline (need lame/mp3 payloader/udp plugins)";
        return nullptr;
    }
    GstElement* pipeline = gst_pipeline_new("music-http-rtp");
    gst_bin_add(GST_BIN(pipeline), src);
    // The bin takes over the floating references, so from here on releasing the pipeline releases
    // the elements as well.
    for (auto& p : parts) gst_bin_add(GST_BIN(pipeline), p.e);

    g_object_set(src, "uri", spec.audio_path->c_str(), nullptr);
    GstCaps* speaker = gst_caps_from_string(kSpeakerCaps);
    g_object_set(parts[2].e, "caps", speaker, nullptr);
    gst_caps_unref(speaker);
    // target is an enum property, so it is set by the name of the value, which GStreamer converts.
    // The bitrate set next takes effect in this mode.
    gst_util_set_object_arg(G_OBJECT(parts[4].e), "target", "bitrate");
    g_object_set(parts[4].e, "bitrate", spec.bitrate, "cbr", TRUE, nullptr);
    GstCaps* rtp = gst_caps_from_string(kRtpMpaCaps);
    g_object_set(parts[6].e, "caps", rtp, nullptr);
    gst_caps_unref(rtp);
    g_object_set(parts[7].e, "auto-multicast", TRUE, "ttl-mc", kMulticastTtl, "sync", TRUE, nullptr);

    // Links the parts from audioconvert to udpsink. The source is not among them, since it has no
    // pad to link until it runs.
    for (std::size_t i = 0; i + 1 < std::size(parts); ++i) {
        if (!gst_element_link(parts[i].e, parts[i + 1].e)) {
            *error = std::string(parts[i].factory) + "→" + parts[i + 1].factory + " link failed";
            gst_object_unref(pipeline);
            return nullptr;
        }
    }
    // The handler gets audioconvert as a bare pointer without a reference; this holds because
    // source and converter live in the same pipeline.
    g_signal_connect(src, "pad-added", G_CALLBACK(on_uridecodebin_pad), parts[0].e);
    return pipeline;
}

struct Described {
    std::string text;
    std::string source_property;  // property of the element "src" that takes the path or device
    std::string source_value;
};

// Gives the launch text for a mode and, kept apart from it, the path or device that build() sets
// on the element "src". A mode that lacks its required value, or an unknown one, gives none with
// `error` set.
std::optional<Described> describe(const GstSessionSpec& spec, std::string* error) {
    const std::string& mode = spec.source_mode;
    // Only airplay_fifo with a non-empty sink name gets the mirror branch; for other sessions
    // set_local_mirror finds no valve and returns false.
    const bool mirror = mode == "airplay_fifo" && spec.local_mirror_sink && !spec.local_mirror_sink->empty();
    const std::string tail = tail_description(spec.bitrate, mirror);
    const bool has_device = spec.capture_device && !spec.capture_device->empty();
    const bool has_path = spec.audio_path && !spec.audio_path->empty();
    if (mode == "file") {
        if (!has_path) {
            *error = "audio_path is required for file mode";
            return std::nullopt;
        }
        return Described{"filesrc name=src ! decodebin" + tail, "location", *spec.audio_path};
    }
    if (mode == "online") {
        std::string head =
            is_windows() ? "wasapisrc name=src loopback=true low-latency=true" : "pulsesrc name=src";
        // Without a device the property name is empty, which tells build() to set nothing and
        // leaves the source on its default device.
        return Described{head + tail, has_device ? "device" : "", has_device ? *spec.capture_device : ""};
    }
    if (mode == "bluetooth") {
        if (!has_device) {
            *error = "bluetooth source_mode requires capture_device";
            return std::nullopt;
        }
        std::string head = is_windows() ? "wasapisrc name=src low-latency=true" : "pulsesrc name=src";
        return Described{head + tail, "device", *spec.capture_device};
    }
    // autoaudiosrc picks the device itself, so a capture_device in the spec has no effect in these
    // modes.
    if (mode == "mic" || mode == "live" || mode == "airplay") return Described{"autoaudiosrc" + tail, "", ""};
    if (mode == "airplay_fifo") {
        if (!has_path) {
            *error = "airplay_fifo requires audio_path (FIFO location)";
            return std::nullopt;
        }
        // filesrc has no "is-live"; rawaudioparse takes format=pcm plus pcm-format, sample-rate
        // and num-channels.
        return Described{
            "filesrc name=src blocksize=8192"
            " ! queue leaky=downstream max-size-buffers=300 max-size-time=0 max-size-bytes=0"
            " ! rawaudioparse use-sink-caps=false format=pcm pcm-format=s16le sample-rate=44100"
            " num-channels=2" +
                tail,
            "location", *spec.audio_path};
    }
    *error = "unknown source_mode: " + mode;
    return std::nullopt;
}

GstElement* by_name(GstElement* pipeline, const char* name) {
    return gst_bin_get_by_name(GST_BIN(pipeline), name);  // new reference or nullptr
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Session

struct GStreamerSession::Pipeline {
    GstElement* pipeline = nullptr;
    GstElement* vol = nullptr;
    GstElement* mirror_valve = nullptr;
    GstElement* mirror_vol = nullptr;

    // Takes over the caller's reference to `p`. The elements are looked up once and may be null,
    // as the mirror ones are without a mirror branch, so users check them first.
    explicit Pipeline(GstElement* p) : pipeline(p) {
        ++g_live_pipelines;
        vol = by_name(p, "vol");
        mirror_valve = by_name(p, "mirror_valve");
        mirror_vol = by_name(p, "mirror_vol");
    }
    ~Pipeline() {
        // GStreamer wants an element in the NULL state before its last reference goes, so this
        // precedes the unrefs. It also shuts down a session that is destroyed without stop().
        gst_element_set_state(pipeline, GST_STATE_NULL);
        for (GstElement* e : {vol, mirror_valve, mirror_vol})
            if (e) gst_object_unref(e);
        gst_object_unref(pipeline);
        --g_live_pipelines;
    }
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;
};

// The five-second start period that poll() grants is counted from here, not from play().
GStreamerSession::GStreamerSession(GstSessionSpec spec, std::shared_ptr<common::Clock> clock,
                                   bool gst_available)
    : spec_(std::move(spec)),
      clock_(clock ? std::move(clock) : common::system_clock()),
      gst_available_(gst_available),
      created_at_(clock_->monotonic_seconds()),
      volume_(clamp_gain(spec_.volume)) {
    // Keeps the spec in step with the clamped gain, so a requested 5.0 is not left there while the
    // session uses 2.0.
    spec_.volume = volume_.load();
}

GStreamerSession::~GStreamerSession() = default;

int GStreamerSession::live_pipelines() {
    return g_live_pipelines.load();
}

// Hands out a shared copy so that callers can make slow GStreamer calls without holding the mutex,
// while the pipeline stays alive under them.
std::shared_ptr<GStreamerSession::Pipeline> GStreamerSession::pipeline() const {
    std::lock_guard lock(mu_);
    return pipeline_;
}

bool GStreamerSession::is_built() const {
    return pipeline() != nullptr;
}

void GStreamerSession::mark_ended() {
    ended_ = true;
    playing_ = false;
}

// Does nothing when the pipeline exists, so play() can call it each time. The mutex is held
// throughout, which keeps two callers from building two pipelines. On failure pipeline_ stays
// empty and a later call tries again.
EngineResult GStreamerSession::build() {
    std::lock_guard lock(mu_);
    if (pipeline_) return {};
    if (!gst_available_) return {false, "GStreamer engine unavailable"};
    std::string error;
    GstElement* p = nullptr;
    // Only file mode treats the path as a URL; local files and the other modes go through the
    // launch text.
    if (spec_.source_mode == "file" && spec_.audio_path && is_http_url(*spec_.audio_path)) {
        p = build_http_pipeline(spec_, &error);
    } else {
        auto d = describe(spec_, &error);
        if (!d) return {false, error};
        p = parse(d->text, &error);
        if (!p && spec_.source_mode == "airplay_fifo")
            error =
                "AirPlay FIFO pipeline failed to build (need gstreamer-plugins-base rawaudioparse, lame): " +
                error;
        if (p && !d->source_property.empty())
            set_string_property(p, "src", d->source_property.c_str(), d->source_value);
        if (p && spec_.local_mirror_sink)
            set_string_property(p, "mirror_sink", "device", *spec_.local_mirror_sink);
    }
    if (!p) return {false, error};
    GstElement* sink = by_name(p, "rtp_sink");
    if (sink) {
        g_object_set(sink, "host", spec_.host.c_str(), "port", spec_.port, nullptr);
        gst_object_unref(sink);
    }
    pipeline_ = std::make_shared<Pipeline>(p);
    // Applies a gain that set_volume stored before there was a pipeline to take it.
    if (pipeline_->vol) g_object_set(pipeline_->vol, "volume", volume_.load(), nullptr);
    return {};
}

EngineResult GStreamerSession::play() {
    EngineResult r = build();
    if (!r.ok) return r;
    ended_ = false;
    paused_ = false;
    auto p = pipeline();
    // A refused state change is only logged and the result is still ok. Callers that need to know
    // whether sound is running follow up with wait_until_started().
    if (gst_element_set_state(p->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        log("❌ GStreamer could not set " + spec_.stream_id + " PLAYING");
    playing_ = true;
    return {};
}

// True once the pipeline is PAUSED or PLAYING, false on an error, an early end of stream or a
// timeout. One round can take about 200 ms (50 on the bus, 100 on the state, 50 asleep), so the
// call may overrun its deadline by that much.
bool GStreamerSession::wait_until_started(double timeout_sec) {
    auto p = pipeline();
    if (!p) return false;
    static const double factor = common::env_double("QIV_GST_START_WAIT_FACTOR", 1.0, 1.0, 20.0);
    timeout_sec *= factor;
    using namespace std::chrono;
    // At least 0.1 s, so a zero or negative timeout still gets a look at the bus and the state.
    const auto deadline = steady_clock::now() +
                          duration_cast<steady_clock::duration>(duration<double>(std::max(0.1, timeout_sec)));
    GstBus* bus = gst_element_get_bus(p->pipeline);
    bool result = false;
    bool decided = false;
    while (steady_clock::now() < deadline) {
        // The bus is asked before the state, so an error already reported is not hidden by a
        // pipeline that still shows PAUSED.
        GstMessage* msg = gst_bus_timed_pop_filtered(
            bus, 50 * GST_MSECOND, static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
        if (msg) {
            mark_ended();
            if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
                failed_ = true;
                GError* err = nullptr;
                gchar* debug = nullptr;
                gst_message_parse_error(msg, &err, &debug);
                log("❌ GStreamer error during startup: " + error_text(err) +
                    (debug ? std::string(" | ") + debug : ""));
                if (err) g_error_free(err);
                g_free(debug);
            } else {
                log("❌ GStreamer bus EOS during startup");
            }
            gst_message_unref(msg);
            decided = true;
            break;
        }
        GstState state = GST_STATE_NULL;
        GstStateChangeReturn r = gst_element_get_state(p->pipeline, &state, nullptr, 100 * GST_MSECOND);
        if (r == GST_STATE_CHANGE_FAILURE) {
            mark_ended();
            decided = true;
            break;
        }
        if (state == GST_STATE_PLAYING || state == GST_STATE_PAUSED) {
            result = true;
            decided = true;
            break;
        }
        std::this_thread::sleep_for(milliseconds(50));
    }
    if (!decided) {
        GstState state = GST_STATE_NULL;
        // Last look, without waiting, for a pipeline that got there during the final sleep. A
        // timeout clears playing_ but does not mark the session ended, so poll() may still report
        // it as starting within its first five seconds.
        gst_element_get_state(p->pipeline, &state, nullptr, 0);
        result = state == GST_STATE_PLAYING || state == GST_STATE_PAUSED;
        if (!result) playing_ = false;
    }
    gst_object_unref(bus);
    return result;
}

void GStreamerSession::pause() {
    if (auto p = pipeline()) gst_element_set_state(p->pipeline, GST_STATE_PAUSED);
    // Set before playing_ is cleared, so a poll() between the two lines still sees a live session
    // and not a finished one.
    paused_ = true;
    playing_ = false;
}

void GStreamerSession::stop() {
    // NULL closes the socket and stops the streaming threads; the pipeline object stays for a
    // later play() and is freed with the session.
    if (auto p = pipeline()) gst_element_set_state(p->pipeline, GST_STATE_NULL);
    playing_ = false;
    paused_ = false;
    ended_ = true;
}

void GStreamerSession::set_volume(double gain) {
    // Stored even without a pipeline; build() then applies it.
    volume_ = clamp_gain(gain);
    auto p = pipeline();
    if (p && p->vol) g_object_set(p->vol, "volume", volume_.load(), nullptr);
}

bool GStreamerSession::set_local_mirror(bool enabled, std::optional<double> gain) {
    auto p = pipeline();
    if (!p || !p->mirror_valve) return false;
    // The valve drops buffers while the mirror is off, hence the inverted value. The gain is
    // optional, and leaving it out keeps the previous one.
    g_object_set(p->mirror_valve, "drop", enabled ? FALSE : TRUE, nullptr);
    if (gain && p->mirror_vol) g_object_set(p->mirror_vol, "volume", clamp_gain(*gain), nullptr);
    return true;
}

void GStreamerSession::seek(double seconds) {
    auto p = pipeline();
    if (!p || spec_.source_mode != "file") return;
    // Negative and non-finite targets go to the start. GStreamer counts in nanoseconds, so 2.5 s
    // becomes 2,500,000,000.
    const double s = std::isfinite(seconds) ? std::max(0.0, seconds) : 0.0;
    // FLUSH discards what is already queued so that the jump is heard at once; KEY_UNIT lets it
    // land on a nearby key unit, so the position reached may differ a little from the one asked
    // for.
    gst_element_seek_simple(p->pipeline, GST_FORMAT_TIME,
                            static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT),
                            static_cast<gint64>(s * GST_SECOND));
}

double GStreamerSession::get_position_seconds() {
    auto p = pipeline();
    gint64 pos = 0;
    // A pipeline that is not built, or one that cannot tell its position yet, reads as 0.0, the
    // same as the very start.
    if (!p || !gst_element_query_position(p->pipeline, GST_FORMAT_TIME, &pos) || pos < 0) return 0.0;
    return static_cast<double>(pos) / GST_SECOND;
}

void GStreamerSession::check_eos() {
    auto p = pipeline();
    if (!p) return;
    GstBus* bus = gst_element_get_bus(p->pipeline);
    // Does not wait, and takes one error or end-of-stream message per call. Messages of other
    // types queued ahead of it are discarded by the filter.
    GstMessage* msg =
        gst_bus_pop_filtered(bus, static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
    if (msg) {
        if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
            failed_ = true;
            GError* err = nullptr;
            gst_message_parse_error(msg, &err, nullptr);
            log("❌ GStreamer error (" + spec_.stream_id + "): " + error_text(err));
            if (err) g_error_free(err);
        }
        mark_ended();
        gst_message_unref(msg);
    }
    gst_object_unref(bus);
}

// None means still alive, 0 means over; an error gives 0 too, and only failed_ tells it from a
// normal end. A session that neither plays nor is paused counts as starting for five seconds:
// created at 100, it gives none at 104.9 and 0 at 105.
std::optional<int> GStreamerSession::poll() {
    check_eos();
    const bool ended = ended_, playing = playing_, paused = paused_;
    if (!playing && !ended && clock_->monotonic_seconds() - created_at_ < 5.0)
        return std::nullopt;  // starting
    if (paused && !ended) return std::nullopt;
    if (playing && !ended) return std::nullopt;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Engine

struct GStreamerEngine::Loop {
    GMainContext* ctx = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(ctx, FALSE);
    std::mutex mu;
    std::condition_variable cv;
    bool running = false;
    std::jthread thread;

    Loop() {
        // The thread starts last, when the context, the loop and the mutex it relies on exist.
        // Making ctx the thread's default lets GLib code on this thread attach its sources to this
        // loop.
        thread = std::jthread([this] {
            pthread_setname_np(pthread_self(), "gst-main-loop");
            g_main_context_push_thread_default(ctx);
            g_main_loop_run(loop);
            g_main_context_pop_thread_default(ctx);
        });
    }
    ~Loop() {
        // Quitting from inside the loop also works when the thread has not reached g_main_loop_run
        // yet: a direct quit at that moment would be lost and the join below would hang.
        GSource* quit = g_idle_source_new();
        g_source_set_callback(
            quit,
            [](gpointer l) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(l));
                return G_SOURCE_REMOVE;
            },
            loop, nullptr);
        g_source_attach(quit, ctx);
        g_source_unref(quit);
        if (thread.joinable()) thread.join();
        g_main_loop_unref(loop);
        g_main_context_unref(ctx);  // pending calls are destroyed with it
    }
    // Becomes true when the first call queued by the engine's constructor has run, which shows
    // that the loop really handles calls.
    bool is_running() {
        std::lock_guard lock(mu);
        return running;
    }
};

namespace {

// A call handed to the loop's thread. GLib hands it over under locks of its own that race
// detectors do not see; this mutex, taken on both sides, makes the hand-over (and everything the
// caller wrote before it) visible to them too.
std::mutex g_handing;

struct Call {
    std::function<void()> fn;
};

gboolean run_call(gpointer data) {
    auto* call = static_cast<Call*>(data);
    { std::lock_guard taken(g_handing); }
    // The caller is GLib, which is C code, so an exception must not travel through it. It is
    // logged and the loop goes on with the next call.
    try {
        call->fn();
    } catch (const std::exception& e) {
        log(std::string("GStreamer main loop call failed: ") + e.what());
    }
    return G_SOURCE_REMOVE;
}

void attach_call(GMainContext* ctx, std::function<void()> fn) {
    Call* call = nullptr;
    {
        std::lock_guard handing(g_handing);
        call = new Call{std::move(fn)};
    }
    GSource* src = g_idle_source_new();
    // The destroy callback owns the Call: it frees it after the run, and also when the context
    // goes away before the call had its turn.
    g_source_set_callback(src, run_call, call, [](gpointer d) { delete static_cast<Call*>(d); });
    g_source_attach(src, ctx);
    // The context keeps its own reference to an attached source, so only the local one is dropped
    // here.
    g_source_unref(src);
}

}  // namespace

GStreamerEngine::GStreamerEngine(std::shared_ptr<common::Clock> clock)
    : clock_(clock ? std::move(clock) : common::system_clock()), available_(gst_load()) {
    if (!available_) return;
    loop_ = std::make_unique<Loop>();
    Loop* l = loop_.get();
    attach_call(l->ctx, [l] {
        std::lock_guard lock(l->mu);
        l->running = true;
        l->cv.notify_all();
    });
    std::unique_lock lock(l->mu);
    // The predicate covers a loop that answered before this wait began. If two seconds pass
    // without an answer the engine carries on, and remove() stops sessions on the caller's thread
    // until the loop responds.
    l->cv.wait_for(lock, std::chrono::seconds(2), [l] { return l->running; });
}

GStreamerEngine::~GStreamerEngine() {
    std::map<std::string, std::shared_ptr<GStreamerSession>> left;
    {
        std::lock_guard lock(mu_);
        left.swap(sessions_);
    }
    // Ending the loop before the stops means no queued call can touch a session while it is
    // stopped here.
    loop_.reset();
    for (auto& [id, s] : left) s->stop();
}

std::shared_ptr<GStreamerSession> GStreamerEngine::create_or_replace(GstSessionSpec spec,
                                                                     std::string* error) {
    if (!available_) {
        if (error) *error = "GStreamer engine unavailable";
        return nullptr;
    }
    std::lock_guard lock(mu_);
    remove(spec.stream_id);
    // Copied before `spec` is moved away, as it is still needed as the map key. The new session
    // has no pipeline yet; its first play() builds it.
    auto id = spec.stream_id;
    auto s = std::make_shared<GStreamerSession>(std::move(spec), clock_, available_);
    sessions_[id] = s;
    return s;
}

std::shared_ptr<GStreamerSession> GStreamerEngine::get(const std::string& stream_id) const {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(stream_id);
    return it == sessions_.end() ? nullptr : it->second;
}

bool GStreamerEngine::set_local_mirror(const std::string& stream_id, bool enabled,
                                       std::optional<double> volume) {
    auto s = get(stream_id);
    return s && s->set_local_mirror(enabled, volume);
}

void GStreamerEngine::remove(const std::string& stream_id) {
    std::shared_ptr<GStreamerSession> s;
    {
        std::lock_guard lock(mu_);
        auto it = sessions_.find(stream_id);
        if (it == sessions_.end()) return;
        // The entry leaves the map before the stop, so get() no longer finds the session and its
        // wrapper's on_loop refuses further calls.
        s = std::move(it->second);
        sessions_.erase(it);
    }
    // The stop runs on the loop thread so the caller never waits for a pipeline to wind down.
    if (loop_ && loop_->is_running()) {
        // The captured pointer keeps the session alive until the stop has run, even if nobody else
        // holds it.
        attach_call(loop_->ctx, [s] { s->stop(); });
    } else {
        s->stop();
    }
}

// True means queued, not done: the function runs later on the loop thread, and an exception it
// throws is logged there and not reported to the caller.
bool GStreamerEngine::call(std::function<void()> fn) {
    if (!available_ || !loop_) return false;
    attach_call(loop_->ctx, std::move(fn));
    return true;
}

std::size_t GStreamerEngine::session_count() const {
    std::lock_guard lock(mu_);
    return sessions_.size();
}

GStreamerEngine& ENGINE() {
    // Lives for the whole process, like its main loop thread.
    static auto* engine = new GStreamerEngine();
    return *engine;
}

// ---------------------------------------------------------------------------------------------
// GstPseudoProcess

GstPseudoProcess::GstPseudoProcess(std::shared_ptr<GStreamerSession> session,
                                   std::shared_ptr<common::Clock> clock, GStreamerEngine* engine)
    : session_(std::move(session)),
      clock_(clock ? std::move(clock) : common::system_clock()),
      engine_(engine) {}

bool GstPseudoProcess::on_loop(std::function<void()> fn, std::string* error) {
    // A session the engine no longer holds under its id has ended: the caller starts anew.
    if (!engine_ || !engine_->available() || engine_->get(session_->stream_id()) != session_) return false;
    try {
        if (engine_->call(std::move(fn))) return true;
        if (error) *error = "engine loop unavailable";
    } catch (const std::exception& e) {
        if (error) *error = e.what();
    }
    return false;
}

bool GstPseudoProcess::set_volume(double gain, std::string* error) {
    // The session pointer is copied into the call, so it stays valid even if this wrapper is gone
    // when the loop gets to it.
    return on_loop([s = session_, gain] { s->set_volume(gain); }, error);
}

bool GstPseudoProcess::seek(double seconds, std::string* error) {
    return on_loop([s = session_, seconds] { s->seek(seconds); }, error);
}

std::optional<int> GstPseudoProcess::poll() {
    auto rc = session_->poll();
    // Taken only after the session's own poll, so a concurrent returncode() does not wait for the
    // bus.
    std::lock_guard lock(mu_);
    returncode_ = rc;
    return rc;
}

void GstPseudoProcess::terminate() {
    // Runs on the caller's thread and not through the loop, so the pipeline has been told to go to
    // NULL when this returns.
    session_->stop();
    std::lock_guard lock(mu_);
    returncode_ = 0;
}

void GstPseudoProcess::kill() {
    terminate();
}

// Polls every 50 ms and gives none on a timeout: 120 ms is checked at about 0, 50, 100 and 150 and
// ends at the last. A zero timeout polls once. With no timeout, a paused session keeps this
// waiting until it is stopped or ends.
std::optional<int> GstPseudoProcess::wait(std::optional<std::chrono::milliseconds> timeout) {
    const auto start = clock_->now();
    while (true) {
        if (poll() == 0) return 0;
        if (timeout && clock_->now() - start >= *timeout) {
            log("GStreamer session wait timed out");
            return std::nullopt;
        }
        clock_->sleep_for(std::chrono::milliseconds(50));
    }
}

// The value of the last poll() or terminate(), without asking the session again; an ended stream
// shows here only after the next poll().
std::optional<int> GstPseudoProcess::returncode() const {
    std::lock_guard lock(mu_);
    return returncode_;
}

}  // namespace qiv::audio
