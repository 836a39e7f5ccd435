#pragma once
// What the web console's device clean-up reaches of the backend: its cloud link and caches.
namespace qiv::web::shell {
struct BackendView;
}

namespace qiv::runtime::app {

class QIVApp;

// Fills the device clean-up members of `view`; they live no longer than `app`.
void fill_device_data_view(QIVApp& app, web::shell::BackendView& view);

}  // namespace qiv::runtime::app
