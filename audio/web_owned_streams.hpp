#pragma once
// The backend's side of the web console's own senders: the web announces its live microphone,
// Cast and paging senders so they show among the active clients, and asks the backend to give
// up speaker ports before a web play.
#include <string>

namespace qiv::audio {

class MusicService;

// qiv/mc_stream/start: a web-owned entry (no process) under its client id.
void _handle_mc_stream_start(MusicService& music, const std::string& payload);
// qiv/mc_stream/stop: the entry named by client_id, else "microphone_<port>", is dropped.
void _handle_mc_stream_stop(MusicService& music, const std::string& payload);
// qiv/rtp/port_release: every local session on those ports (the excluded id and web-owned
// entries aside) stops without a speaker stop. The stops run on the backend's scheduler thread,
// never on the network thread.
void _handle_rtp_port_release(MusicService& music, const std::string& payload);

}  // namespace qiv::audio
