#pragma once

// A stand-in for the robot server on its own Zenoh session: it publishes the
// heartbeat under the robot name and answers "update/firmware" and
// "info/version" as programmed, keeping every query payload it received.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rovial/zenoh/session.hpp"

namespace robot_server_peer {

// One reply to a query: a sample carrying `payload`, or an error reply
// whose text is `payload`.
struct Answer {
    bool error = false;
    std::string payload;
};

inline Answer sample(std::string payload) { return {false, std::move(payload)}; }
inline Answer error(std::string text) { return {true, std::move(text)}; }

// What the peer does with one query: sends `answers` in order and finishes,
// or, with `hold`, then keeps the query open until the querier gives up.
struct Outcome {
    std::vector<Answer> answers;
    bool hold = false;
};

inline Outcome reply(Answer answer) { return {{std::move(answer)}, false}; }
inline Outcome silence() { return {{}, true}; }

class RobotServerPeer {
public:
    static constexpr const char* READY_KEY = "peer/ready";

    // Declares the queryables under `robot_name` on `session`; until
    // programmed, every query finishes without a reply.
    RobotServerPeer(rovial::zenoh::Session session, std::string robot_name)
        : session_(std::move(session)), robot_name_(std::move(robot_name)) {
        for (const char* key : {"update/firmware", "info/version"})
            queryables_.push_back(session_.declare_queryable(robot_name_ + "/" + key, [this, key](const auto& q) {
                answer(key, q);
            }));
        // Declared last: once a querier reaches it, it reaches the others.
        queryables_.push_back(
            session_.declare_queryable(std::string(READY_KEY), [](const rovial::zenoh::Query& q) { q.reply("ok"); }));
    }

    ~RobotServerPeer() {
        stop_heartbeat();
        std::vector<rovial::zenoh::HeldQuery> held;
        {
            std::lock_guard lock(mutex_);
            held.swap(held_);
        }
        held.clear();
        queryables_.clear();  // before the state their callbacks touch
    }

    RobotServerPeer(const RobotServerPeer&) = delete;
    RobotServerPeer& operator=(const RobotServerPeer&) = delete;

    // Publishes a heartbeat sample every `period` until destroyed.
    void start_heartbeat(std::chrono::milliseconds period = std::chrono::milliseconds(50)) {
        heartbeat_ = std::thread([this, period] {
            while (!stop_) {
                try {
                    session_.put(robot_name_ + "/heartbeat", "alive");
                } catch (const std::exception&) {
                }
                std::this_thread::sleep_for(period);
            }
        });
    }

    // The outcomes of the next queries on `key` ("update/firmware" or
    // "info/version"); the last one repeats.
    void program(const std::string& key, std::vector<Outcome> outcomes) {
        std::lock_guard lock(mutex_);
        outcomes_[key] = std::move(outcomes);
        served_[key] = 0;
    }

    // Called, under the peer's lock, for every query received: its key, its
    // number on that key (from 1) and its payload. Set it before queries come.
    using Observer = std::function<void(const std::string&, std::size_t, const std::optional<std::string>&)>;
    void observe(Observer observer) {
        std::lock_guard lock(mutex_);
        observer_ = std::move(observer);
    }

    // The payloads of the queries received on `key`, in order (nullopt for a
    // query without payload).
    std::vector<std::optional<std::string>> received(const std::string& key) {
        std::lock_guard lock(mutex_);
        return received_[key];
    }

private:
    void answer(const std::string& key, const rovial::zenoh::Query& query) {
        std::lock_guard lock(mutex_);
        auto payload = query.payload();
        std::vector<std::optional<std::string>>& seen = received_[key];
        seen.push_back(payload ? std::optional<std::string>(std::string(payload->begin(), payload->end()))
                               : std::nullopt);
        if (observer_) observer_(key, seen.size(), seen.back());
        const std::vector<Outcome>& outcomes = outcomes_[key];
        if (outcomes.empty()) return;
        const Outcome& outcome = outcomes[std::min(served_[key]++, outcomes.size() - 1)];
        for (const Answer& a : outcome.answers) {
            if (a.error)
                query.reply_err(a.payload);
            else
                query.reply(rovial::zenoh::Bytes(reinterpret_cast<const std::uint8_t*>(a.payload.data()),
                                                 a.payload.size()));
        }
        if (outcome.hold) held_.push_back(query.hold());
    }

    void stop_heartbeat() {
        stop_ = true;
        if (heartbeat_.joinable()) heartbeat_.join();
    }

    rovial::zenoh::Session session_;
    std::string robot_name_;
    std::mutex mutex_;
    std::map<std::string, std::vector<Outcome>> outcomes_;
    Observer observer_;
    std::map<std::string, std::size_t> served_;
    std::map<std::string, std::vector<std::optional<std::string>>> received_;
    std::vector<rovial::zenoh::HeldQuery> held_;
    std::vector<rovial::zenoh::Queryable> queryables_;
    std::atomic<bool> stop_{false};
    std::thread heartbeat_;
};

}  // namespace robot_server_peer
