#pragma once
// Values fixed when the console is built. The factory passwords can also be given at run time
// through the environment; none of these secrets is ever logged.
#include <string>

namespace qiv::runtime {

// True in the packaged build (the executable lives in dist/ under the install root).
bool is_packaged_build();

// The version this program was built as ("1.2.3"): what a version record made here names.
std::string program_version();

// Name of the web console's first account, written into a new settings record.
std::string factory_web_user();
// Factory password of that account: QIV_DEFAULT_WEB_PASSWORD, else the build's value.
std::string factory_web_password();
// Default PIN of the console user (four digits): QIV_DEFAULT_CONSOLE_PIN, else the built-in value.
std::string factory_console_pin();
// Factory password of the local broker: QIV_DEFAULT_MQTT_PASSWORD, else the build's value.
std::string factory_mqtt_password();

// Factory logins of the network speakers the console provisions: the second generation's
// password (user "admin"; QIV_SPEAKER_GEN2_PASSWORD), and the first generation's user and
// password (QIV_SPEAKER_GEN1_USER, QIV_SPEAKER_GEN1_PASSWORD), else the build's values.
std::string speaker_gen2_password();
std::string speaker_gen1_user();
std::string speaker_gen1_password();

// The cloud service's MQTT host, provisioned with the build.
std::string cloud_mqtt_host();

// The cloud account service's base address (MQTT_MANAGER_URL, else the build's), without
// trailing slashes, and the cloud app's public address the pairing QR code points at
// (QIV_CLOUD_APP_URL, else the build's).
std::string cloud_account_service_url();
std::string cloud_app_url();

// The VAPID contact claim of browser pushes ("mailto:" the maker).
std::string vapid_contact();

// Hosts of the maker's update endpoint: the web host (Linux consoles) and the update host
// (Windows consoles).
std::string update_web_host();
std::string update_windows_host();

}  // namespace qiv::runtime
