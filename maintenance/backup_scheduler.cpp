/*
 * Makes one settings backup per day on a worker thread. A check every 60 seconds claims the
 * current date in done_date_ and hands it to the worker, which builds the archive, saves it
 * locally, prunes old ones and then tries the cloud upload. mu_ is held only while done_date_ or
 * worker_ change hands, not while a backup is awaited. stop() cancels the check before it joins
 * the worker. The hooks at the end keep a single scheduler in a holder shared by the start and
 * stop callbacks.
 */
#include "maintenance/backup_scheduler.hpp"

#include <ctime>
#include <exception>

#include "common/clock.hpp"
#include "common/env.hpp"
#include "common/log.hpp"
#include "common/scheduler.hpp"
#include "common/thread_name.hpp"
#include "runtime/cloud_identity.hpp"

namespace qiv::maintenance {

using namespace std::chrono_literals;

namespace {

constexpr const char* kTaskKey = "QIV-BackupScheduler";

int local_hour(const common::Clock& clock) {
    const std::time_t t = std::chrono::system_clock::to_time_t(clock.system_now());
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm.tm_hour;
}

}  // namespace

int backup_hour_from_env() {
    const std::string text = common::env_str("QIV_BACKUP_HOUR", "3");
    // The length and digit tests come first so that std::stoi cannot throw: "07" gives 7, while
    // "24", "-1" and "3am" give 3.
    if (text.empty() || text.size() > 2 || text.find_first_not_of("0123456789") != std::string::npos)
        return 3;
    const int hour = std::stoi(text);
    return hour <= 23 ? hour : 3;
}

BackupScheduler::BackupScheduler(BackupSchedulerOptions opts) : opts_(std::move(opts)) {
    // Defaults are filled in once here, so the later code calls these without a null test.
    // cloud_allowed gets no default, and without it nothing is uploaded.
    if (!opts_.ctx.clock) opts_.ctx.clock = common::system_clock();
    if (!opts_.device_uuid) opts_.device_uuid = [] { return runtime::get_cloud_device_uuid(); };
    if (!opts_.cloud_password)
        opts_.cloud_password = [](const std::string& uuid) { return runtime::derive_cloud_password(uuid); };
}

BackupScheduler::~BackupScheduler() {
    stop();
}

void BackupScheduler::start() {
    const std::string today = today_str(opts_.ctx.clock.get());
    // An archive already stored under today's date counts as today's run, so a restart of the
    // program does not make a second one.
    if (get_local_backup_path(today, opts_.ctx.install_root)) {
        std::lock_guard lk(mu_);
        done_date_ = today;
    }
    if (opts_.ctx.scheduler)
        opts_.ctx.scheduler->run_every(
            kTaskKey, 60s, [this] { tick(); }, 1s);
    common::log("✅ Daily backup scheduler started (hour=" + std::to_string(opts_.hour) + ")");
}

void BackupScheduler::stop() {
    if (opts_.ctx.scheduler) opts_.ctx.scheduler->cancel(kTaskKey);
    join_worker();
}

void BackupScheduler::join_worker() {
    // The thread is moved out under the lock and joined without it, so a check that needs mu_ does
    // not wait for a whole backup. The worker must not call this itself, as it would wait for its
    // own end.
    std::jthread worker;
    {
        std::lock_guard lk(mu_);
        worker = std::move(worker_);
    }
    if (worker.joinable()) worker.join();
}

void BackupScheduler::tick() {
    try {
        const std::string today = today_str(opts_.ctx.clock.get());
        // Any later hour passes too: with hour 3, a check at 02:59 returns, and a program first
        // started at 14:00 still makes its backup.
        if (local_hour(*opts_.ctx.clock) < opts_.hour) return;
        std::jthread previous;
        {
            std::lock_guard lk(mu_);
            if (done_date_ == today) return;
            // Marked first: a failed backup is not retried the same day.
            done_date_ = today;
            // Yesterday's thread is taken out here because assigning over a joinable jthread would
            // join it while mu_ is held.
            previous = std::move(worker_);
        }
        if (previous.joinable()) previous.join();
        std::lock_guard lk(mu_);
        // The date is captured by value, so a backup that runs past midnight keeps the date it was
        // claimed for.
        worker_ = std::jthread([this, today] {
            common::name_this_thread("daily-backup");
            run_daily_backup(today);
        });
    } catch (const std::exception& e) {
        common::log(std::string("[backup] scheduler loop error: ") + e.what());
    }
}

void BackupScheduler::run_daily_backup(const std::string& date) {
    std::string bytes;
    try {
        bytes = build_backup_zip(opts_.ctx.install_root, true, opts_.broker);
        // Throwing here skips the prune as well, so a failed build does not cost any older
        // archives.
        if (bytes.empty()) throw std::runtime_error("the archive could not be built");
        save_local_backup(bytes, date, opts_.ctx.install_root, opts_.ctx.clock.get());
        prune_local_backups(30, opts_.ctx.install_root, opts_.ctx.clock->wall_seconds());
        common::log("✅ Daily backup saved locally (" + date + ", " + std::to_string(bytes.size()) +
                    " bytes)");
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ Daily backup failed: ") + e.what());
        return;
    }
    // The local archive is complete by now. Whatever goes wrong from here on is only logged and
    // leaves it in place.
    if (!opts_.ctx.cloud_allowed || !opts_.ctx.cloud_allowed()) return;
    const std::string uuid = opts_.device_uuid();
    if (uuid.empty()) {
        common::log("⚠️ Cloud backup skipped: no device UUID");
        return;
    }
    try {
        if (cloud_upload(uuid, opts_.cloud_password(uuid), date, bytes))
            common::log("☁️ Backup uploaded to cloud (" + date + ")");
        else
            common::log("⚠️ Cloud backup upload failed (" + date + ")");
    } catch (const std::exception& e) {
        common::log(std::string("⚠️ Cloud backup upload error: ") + e.what());
    }
}

void fill_backup_hooks(runtime::MaintenanceHooks& hooks) {
    struct Holder {
        std::mutex mu;
        std::unique_ptr<BackupScheduler> scheduler;
    };
    auto holder = std::make_shared<Holder>();
    hooks.start_backup_scheduler = [holder](const runtime::MaintenanceContext& ctx) {
        BackupSchedulerOptions opts;
        opts.ctx = ctx;
        opts.hour = backup_hour_from_env();
        std::lock_guard lk(holder->mu);
        // Later calls end here, so the context and hour of the first call stay in force.
        if (holder->scheduler) return;
        holder->scheduler = std::make_unique<BackupScheduler>(std::move(opts));
        holder->scheduler->start();
    };
    // The earlier stop hook is copied before it is replaced, and runs after the backup has ended
    // and the holder's lock is released.
    auto previous_stop = hooks.stop_maintenance;
    hooks.stop_maintenance = [holder, previous_stop] {
        {
            std::lock_guard lk(holder->mu);
            if (holder->scheduler) holder->scheduler->stop();
        }
        if (previous_stop) previous_stop();
    };
}

}  // namespace qiv::maintenance
