/*
 * Clears retained MQTT messages by publishing empty retained payloads over them, after collecting
 * the topics from a fixed list and from short-lived discovery clients on both brokers. Local names
 * are cleared a second time under the cloud prefix, while names found on the cloud already carry
 * it and are cleared as they stand. The flag file is written last, once the publishes have had
 * time to finish, because it signals the next stage. An exception caught before then is logged and
 * no flag is written.
 */
#include "maintenance/factory_reset_prepare.hpp"

#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/mqtt.hpp"
#include "common/thread_name.hpp"
#include "maintenance/factory_reset.hpp"
#include "runtime/cloud_topics.hpp"

namespace qiv::maintenance {

using namespace std::chrono_literals;

const std::vector<std::string>& factory_reset_config_topics() {
    // What the cloud mirror keeps retained, and the brand.
    static const std::vector<std::string> topics = [] {
        std::vector<std::string> out;
        for (const auto topic : runtime::cloud_retain_topics()) out.emplace_back(topic);
        out.emplace_back("smartpanel/brand");
        return out;
    }();
    return topics;
}

std::vector<std::string> discover_retained(const common::MqttClient& like, const std::string& filter,
                                           std::chrono::milliseconds wait) {
    common::MqttOptions opts = like.options();
    // A broker drops the older session when a second client connects with the same id, so the
    // copied id is cleared to keep the long-lived client online.
    opts.client_id.clear();
    opts.auto_reconnect = false;
    opts.clean_session = true;
    // The callback holds its own reference, so a late message still finds the set alive. The mutex
    // guards the set.
    auto found = std::make_shared<std::pair<std::mutex, std::set<std::string>>>();
    auto client = std::make_shared<common::MqttClient>(opts);
    client->set_message_callback([found](common::MqttClient&, const common::MqttMessage& m) {
        // Stored messages sent after a subscribe carry the retain flag; live traffic normally
        // arrives without it and is ignored.
        if (!m.retained || m.payload.empty()) return;
        std::lock_guard lk(found->first);
        found->second.insert(m.topic);
    });
    const auto connected = client->connect(opts.connect_timeout);
    if (!connected.ok()) {
        common::log("factory reset prepare: discover " + filter + " failed: " + connected.error());
        return {};
    }
    const auto sub = client->subscribe(filter, 0);
    if (!sub.wait(5s)) {
        common::log("factory reset prepare: discover " + filter + " failed: " + sub.error());
        client->disconnect();
        return {};
    }
    // MQTT marks no end of the stored messages, so the result is whatever arrived within this
    // wait.
    std::this_thread::sleep_for(wait);
    client->unsubscribe(filter).wait(2s);
    client->disconnect();
    std::lock_guard lk(found->first);
    return {found->second.begin(), found->second.end()};
}

void factory_reset_prepare(const PrepareTargets& t) {
    try {
        std::set<std::string> topics(factory_reset_config_topics().begin(),
                                     factory_reset_config_topics().end());
        const bool cloud_on = t.cloud && !t.cloud_prefix.empty();
        // Both brokers are asked at once: each wait holds its subscription for seconds.
        std::vector<std::string> local_found, cloud_found;
        {
            // The jthread joins at the closing brace, so cloud_found is complete before it is read
            // below.
            std::jthread cloud_discovery([&] {
                common::name_this_thread("reset-discover");
                if (cloud_on)
                    cloud_found = discover_retained(*t.cloud, t.cloud_prefix + "/#", t.discover_wait);
            });
            if (t.local) local_found = discover_retained(*t.local, "#", t.discover_wait);
        }
        topics.insert(local_found.begin(), local_found.end());
        common::log("factory reset prepare: discovered retained local=" + std::to_string(local_found.size()) +
                    " cloud=" + std::to_string(cloud_found.size()));
        std::size_t cleared = 0;
        std::vector<common::MqttResult> pending;
        for (const auto& topic : topics) {
            if (topic.rfind("$SYS", 0) == 0) continue;
            if (t.local) pending.push_back(t.local->publish(topic, "", 1, true));
            if (cloud_on) {
                // With prefix "dev", both "/a/b" and "a/b" become "dev/a/b".
                const std::string bare = topic.rfind('/', 0) == 0 ? topic.substr(1) : topic;
                pending.push_back(t.cloud->publish(t.cloud_prefix + "/" + bare, "", 1, true));
            }
            ++cleared;
        }
        // These names stay out of topics because the loop above would prefix them twice. The list
        // is empty when the cloud is off, so the null client is not touched.
        for (const auto& topic : cloud_found) {
            pending.push_back(t.cloud->publish(topic, "", 1, true));
            ++cleared;
        }
        std::this_thread::sleep_for(t.settle);
        for (const auto& p : pending) p.wait(2s);  // single failures are passed over
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch());
        common::atomic_write(std::filesystem::path(t.support_dir) / kFactoryResetFlag,
                             std::to_string(now.count()));
        common::log("factory reset prepare: cleared " + std::to_string(cleared) +
                    " retained topics (cloud mirror=" + (cloud_on ? "true" : "false") + ")");
    } catch (const std::exception& e) {
        common::log(std::string("factory reset prepare: ") + e.what());
    }
}

}  // namespace qiv::maintenance
