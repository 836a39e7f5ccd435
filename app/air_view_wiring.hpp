#pragma once
// What the web console reads of the backend's air-quality alarm and latest readings.
namespace qiv::web::shell {
struct BackendView;
}

namespace qiv::runtime::app {

class QIVApp;

// Fills the air-quality members of `view`; they live no longer than `app`.
void fill_air_quality_view(QIVApp& app, web::shell::BackendView& view);

}  // namespace qiv::runtime::app
