/*
 * Hands out the values compiled in through the QIV_BUILD_ macros. For the functions that call
 * env_get, an environment variable replaces the compiled value; it is looked up again on each
 * call, so nothing is cached and the functions share no state.
 */
#include "runtime/build_settings.hpp"

#include "common/env.hpp"

#ifndef QIV_PACKAGED_BUILD
// A build that does not define the macro counts as not packaged.
#define QIV_PACKAGED_BUILD 0
#endif

namespace qiv::runtime {

bool is_packaged_build() {
    return QIV_PACKAGED_BUILD != 0;
}

std::string program_version() {
    return QIV_BUILD_VERSION;
}

std::string factory_web_user() {
    return QIV_BUILD_WEB_USER;
}

std::string factory_web_password() {
    return common::env_get("QIV_DEFAULT_WEB_PASSWORD").value_or(QIV_BUILD_WEB_PASSWORD);
}

std::string factory_console_pin() {
    return common::env_get("QIV_DEFAULT_CONSOLE_PIN").value_or("1234");
}

std::string factory_mqtt_password() {
    return common::env_get("QIV_DEFAULT_MQTT_PASSWORD").value_or(QIV_BUILD_MQTT_PASSWORD);
}

std::string speaker_gen2_password() {
    return common::env_get("QIV_SPEAKER_GEN2_PASSWORD").value_or(QIV_BUILD_SPEAKER_GEN2_PASSWORD);
}

std::string speaker_gen1_user() {
    return common::env_get("QIV_SPEAKER_GEN1_USER").value_or(QIV_BUILD_SPEAKER_GEN1_USER);
}

std::string speaker_gen1_password() {
    return common::env_get("QIV_SPEAKER_GEN1_PASSWORD").value_or(QIV_BUILD_SPEAKER_GEN1_PASSWORD);
}

std::string cloud_mqtt_host() {
    return common::env_get("QIV_CLOUD_MQTT_HOST").value_or(QIV_BUILD_CLOUD_MQTT_HOST);
}

std::string cloud_account_service_url() {
    // Trailing slashes go from either source, so a caller can append a path that starts with one.
    // A value made only of slashes ends up empty.
    std::string url = common::env_get("MQTT_MANAGER_URL").value_or(QIV_BUILD_CLOUD_ACCOUNT_URL);
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

std::string cloud_app_url() {
    return common::env_get("QIV_CLOUD_APP_URL").value_or(QIV_BUILD_CLOUD_APP_URL);
}

std::string vapid_contact() {
    return QIV_BUILD_VAPID_CONTACT;
}

std::string update_web_host() {
    return QIV_BUILD_UPDATE_WEB_HOST;
}

std::string update_windows_host() {
    return QIV_BUILD_UPDATE_WINDOWS_HOST;
}

}  // namespace qiv::runtime
