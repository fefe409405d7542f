#include "rovial/robot_server/queries.hpp"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/wire_format_lite.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <string_view>
#include <vector>

#include "rovial/console/console.hpp"
#include "rovial/console/logger.hpp"
#include "rovial/constants.hpp"
#include "rovial/errors.hpp"
#include "rovial/robot/name_keys.hpp"
#include "rovial/robot_server/version_table.hpp"
#include "rovial/ssh/manager.hpp"
#include "rovial/sys/interrupt.hpp"
#include "rovial/sys/text.hpp"

namespace rovial {

namespace {

using Clock = std::chrono::steady_clock;

// The library would report a malformed message on standard error by itself,
// beside the line our callers log; its text goes to the debug log instead.
void protobuf_log_to_debug(google::protobuf::LogLevel, const char*, int, const std::string& message) {
    log::debug("Protocol Buffers: {}", term::escape(message));
}

void quiet_protobuf_log() {
    static const bool done = (google::protobuf::SetLogHandler(protobuf_log_to_debug), true);
    (void)done;
}

// The widest version reply worth reading whole, every text at its bound
// (a name and two hashes, each with its tag and length, three numbers and
// the entry's own tags and lengths), fits within the bound on a reply.
static_assert(MAX_VERSION_COMPONENTS * (3 * (SOC_ANSWER_LIMIT + 4) + 64) <= MAX_ROBOT_SERVER_REPLY);

// A reply over the bound was let go unread: it is refused as a malformed one
// is.
std::string too_large_text(const zenoh::Reply& reply) {
    return fmt::format("the reply is too large: {} MB, more than the {} MB a robot server's reply may hold",
                       term::format_mb_up(reply.size), MAX_ROBOT_SERVER_REPLY >> 20);
}

// An error reply's text, bounded, as it may stand in an exception's text:
// a NUL would end that text there, so it goes as other control characters
// do when shown.
std::string error_text(const zenoh::Reply& reply) {
    if (reply.too_large) return too_large_text(reply);
    return printable_text(bounded_soc_answer(reply.payload_text()));
}

// Both schemas' FirmwareVersion records carry the same two texts, bounded
// as they enter as every answer read from the SoC is, so that no field of a
// reply costs more than that wherever it goes (a table, a log line). Taken
// by value: a caller done with its record moves it in, and no long text is
// copied whole.
template <typename Version>
Version bounded_version(Version version) {
    if (version.main_hash().size() > SOC_ANSWER_LIMIT)
        version.set_main_hash(bounded_soc_answer(version.main_hash()));
    if (version.sub_hash().size() > SOC_ANSWER_LIMIT) version.set_sub_hash(bounded_soc_answer(version.sub_hash()));
    return version;
}

// The replies of one query in arrival order. A query that times out ends
// with an error reply "Timeout" made by the library itself: that marks the
// end of the replies and is no answer of the robot server.
class QueryReplies {
public:
    QueryReplies(const zenoh::Session& session, const std::string& key, std::optional<zenoh::Bytes> payload,
                 double timeout) {
        auto length = std::chrono::milliseconds(std::llround(std::clamp(timeout, 0.0, 1e7) * 1000));
        deadline_ = Clock::now() + length;
        get_ = session.get(key, payload, length, MAX_ROBOT_SERVER_REPLY);
    }

    // The reply's views stay valid until the next call.
    std::optional<zenoh::Reply> next() {
        std::optional<zenoh::Reply> reply = get_.next();
        if (reply && reply->is_error && reply->payload_text() == "Timeout" && Clock::now() >= deadline_)
            return std::nullopt;
        return reply;
    }

private:
    Clock::time_point deadline_;
    zenoh::Get get_;
};

double draw_jitter(double jitter_max) {
    if (!(jitter_max > 0)) return 0.0;
    thread_local std::mt19937 rng{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, jitter_max)(rng);
}

// The pause before attempt `attempt` (counted from 0, never the first).
double retry_pause(double current_timeout, const QueryRetry& retry, int attempt) {
    double backoff = current_timeout * std::pow(retry.backoff_factor, attempt - 1);
    return std::min(backoff, retry.max_timeout) + draw_jitter(retry.jitter_max);
}

double grown(double current_timeout, const QueryRetry& retry) {
    return std::min(current_timeout * retry.backoff_factor, retry.max_timeout);
}

soc_internal::BoardType board_of(McuBoardType type) {
    for (const auto& [name, board] : MCU_BOARD_NAME_MAP)
        if (name == type) return board;
    throw ValueError("Unknown MCU board type: " + std::to_string(static_cast<int>(type)));
}

zenoh::Bytes bytes_of(const std::string& data) {
    return {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()};
}

[[noreturn]] void invalid_version_message() {
    throw RuntimeError("the payload is not a valid SoftwareVersion message");
}

// The versions of a SoftwareVersion message, read an entry at a time so
// that what the reply holds costs no more than its bytes: each entry is
// decoded as a message of that one entry, its texts are bounded, and past
// MAX_VERSION_COMPONENTS names only the first ones by name are kept
// (`left_out` then tells). Later entries of a name replace earlier ones,
// as the decoder of the whole message does.
VersionInfo parse_version_info(zenoh::Bytes payload, bool& left_out) {
    using google::protobuf::internal::WireFormatLite;
    quiet_protobuf_log();
    if (payload.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) invalid_version_message();
    const int size = static_cast<int>(payload.size());
    google::protobuf::io::CodedInputStream in(payload.data(), size);
    VersionInfo versions;
    left_out = false;
    for (std::size_t entries = 0;; ++entries) {
        // Many tiny entries take a while: an interrupt need not wait for them.
        if (entries % 4096 == 4095 && interrupted()) throw Interrupted{};
        const int start = in.CurrentPosition();
        const std::uint32_t tag = in.ReadTag();
        if (tag == 0) {
            if (start != size) invalid_version_message();
            return versions;
        }
        if (tag != WireFormatLite::MakeTag(haskard::SoftwareVersion::kFirmwareVersionFieldNumber,
                                           WireFormatLite::WIRETYPE_LENGTH_DELIMITED)) {
            if (!WireFormatLite::SkipField(&in, tag)) invalid_version_message();
            continue;
        }
        std::uint32_t length = 0;
        if (!in.ReadVarint32(&length) || !in.Skip(static_cast<int>(std::min<std::uint32_t>(length, INT32_MAX))))
            invalid_version_message();
        haskard::SoftwareVersion entry;
        if (!entry.ParseFromArray(payload.data() + start, in.CurrentPosition() - start)) invalid_version_message();
        for (auto& [name, version] : *entry.mutable_firmware_version()) {
            std::string shown = bounded_soc_answer(name);
            auto known = versions.find(shown);
            if (known != versions.end()) {
                known->second = bounded_version(std::move(version));
                continue;
            }
            if (versions.size() >= MAX_VERSION_COMPONENTS) {
                left_out = true;
                auto last = std::prev(versions.end());
                if (!(shown < last->first)) continue;
                versions.erase(last);
            }
            versions.emplace(std::move(shown), bounded_version(std::move(version)));
        }
    }
}

// The first reply to one update query, decoded, or nullopt when none came;
// the query ends here, so nothing of its replies is held past the decoding.
// Throws RuntimeError for an error reply and one that does not decode.
std::optional<soc_internal::UpdateReply> first_update_reply(const zenoh::Session& session, zenoh::Bytes payload,
                                                            double timeout) {
    QueryReplies replies(session, resolve_key_name(UPDATE_QUERY_KEY), payload, timeout);
    std::optional<zenoh::Reply> reply = replies.next();
    if (!reply) return std::nullopt;
    if (reply->is_error) throw RuntimeError("error reply from the robot server: " + error_text(*reply));
    if (reply->too_large) throw RuntimeError(too_large_text(*reply));
    quiet_protobuf_log();
    soc_internal::UpdateReply answer;
    if (!answer.ParseFromArray(reply->payload.data(), static_cast<int>(reply->payload.size())))
        throw RuntimeError("the reply is not a valid UpdateReply message");
    return answer;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ascii_alnum(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "kx/", twelve ASCII letters or digits, "-", then a number or "rc" and a
// number, read in one pass: the name comes from the environment.
bool has_model_name_format(std::string_view name) {
    constexpr std::size_t ID_LENGTH = 12;
    if (!name.starts_with(ROBOT_NAME_PREFIX)) return false;
    name.remove_prefix(ROBOT_NAME_PREFIX.size());
    if (name.size() <= ID_LENGTH || name[ID_LENGTH] != '-' ||
        !std::all_of(name.begin(), name.begin() + ID_LENGTH, is_ascii_alnum))
        return false;
    name.remove_prefix(ID_LENGTH + 1);
    if (name.starts_with("rc")) name.remove_prefix(2);
    return !name.empty() && std::all_of(name.begin(), name.end(), is_ascii_digit);
}

}  // namespace

std::string get_robot_model() {
    const char* value = std::getenv(ROBOT_NAME_ENV_VAR.c_str());
    if (!value) throw ValueError("Robot name is not set, please set the environment variable " + ROBOT_NAME_ENV_VAR);
    const std::string name = value;
    if (!has_model_name_format(name)) throw ValueError("Robot name is not in the correct format: " + name);

    static const std::map<std::string, std::string> robot_model_abb_mapping = {{"zt", "zelto"}};
    std::string identifier = name.substr(name.rfind('/') + 1);
    const std::string abbreviation = identifier.substr(0, identifier.find('-')).substr(0, 2);
    auto model = robot_model_abb_mapping.find(abbreviation);
    if (model == robot_model_abb_mapping.end()) throw ValueError("Unknown robot model: " + abbreviation);
    return model->second + "-" + name.substr(name.rfind('-') + 1);
}

bool ensure_connection_established(const zenoh::Session& session, double timeout, int retry_count) {
    const std::string key = resolve_key_name("heartbeat");
    for (int attempt = 0; attempt < retry_count; ++attempt) {
        if (attempt > 0) sleep_seconds(0.5 * attempt);
        // Shared with the callback, which may still run while the subscriber
        // is being undeclared.
        auto arrived = std::make_shared<std::atomic<bool>>(false);
        zenoh::Subscriber subscriber =
            session.subscribe(key, [arrived](const zenoh::SampleView&) { arrived->store(true); });
        const auto start = Clock::now();
        while (!arrived->load() && Clock::now() - start < to_duration(timeout)) sleep_seconds(0.1);
        const bool seen = arrived->load();
        subscriber.undeclare();
        if (seen) return true;
    }
    return false;
}

bool update_mcu_firmware_with_retry(std::span<const std::uint8_t> firmware_bytes, McuBoardType mcu_board_type,
                                    const zenoh::Session& session, const QueryRetry& retry) {
    const std::string_view board_name = to_string(mcu_board_type);
    const int max_retries = retry.max_retries;
    double timeout = retry.initial_timeout;
    for (int attempt = 0; attempt < max_retries; ++attempt) {
        const bool last = attempt == max_retries - 1;
        if (attempt > 0) {
            double pause = retry_pause(timeout, retry, attempt);
            log::info("Retrying firmware update (attempt {}/{}) after {:.1f}s...", attempt + 1, max_retries, pause);
            sleep_seconds(pause);
        }
        try {
            // The message's own copy of the image goes once encoded: the
            // library copies the payload again to send it.
            const std::string payload = [&] {
                soc_internal::UpdateQuery query;
                query.set_board(board_of(mcu_board_type));
                query.set_packet_bytes(firmware_bytes.data(), firmware_bytes.size());
                return query.SerializeAsString();
            }();

            std::optional<soc_internal::UpdateReply> answer =
                first_update_reply(session, bytes_of(payload), timeout);
            if (!answer) {
                if (last) {
                    log::error("Communication error with robot after {} attempts", max_retries);
                    return false;
                }
                log::warning("Communication error with robot (attempt {}/{})", attempt + 1, max_retries);
                timeout = grown(timeout, retry);
                continue;
            }
            if (!answer->success()) {
                log::error("Firmware update for {} MCU failed", board_name);
                return false;
            }
            log::info("Firmware update for {} MCU successful", board_name);
            print_version_table(
                UpdateVersions{{"before_update", bounded_version(std::move(*answer->mutable_old_version()))},
                               {"after_update", bounded_version(std::move(*answer->mutable_new_version()))}});
            return true;
        } catch (const std::exception& e) {
            if (last) {
                log::error("All {} attempts to update firmware failed", max_retries);
                throw;
            }
            log::warning("Update attempt {}/{} failed: {}", attempt + 1, max_retries, term::escape(e.what()));
            timeout = grown(timeout, retry);
        }
    }
    return false;
}

void update_mcu_firmware(std::span<const std::uint8_t> firmware_bytes, McuBoardType mcu_board_type,
                         const zenoh::Session& session, const RobotServerTiming& timing) {
    log::info("Establishing connection to robot for {} firmware update...", to_string(mcu_board_type));
    // The robot server may answer queries without publishing a heartbeat.
    (void)ensure_connection_established(session, timing.connection_timeout, timing.connection_retry_count);
    if (!update_mcu_firmware_with_retry(firmware_bytes, mcu_board_type, session, timing.retry)) throw ExitRequest{1};
}

std::optional<VersionInfo> get_firmware_version_with_retry(const zenoh::Session& session, const QueryRetry& retry) {
    const int max_retries = retry.max_retries;
    double timeout = retry.initial_timeout;
    for (int i = 0; i < max_retries; ++i) {
        if (i > 0) sleep_seconds(retry_pause(timeout, retry, i));
        const int attempt = i + 1;
        try {
            QueryReplies replies(session, resolve_key_name(VERSION_INFO_KEY), std::nullopt, timeout);
            int reply_count = 0;
            while (std::optional<zenoh::Reply> reply = replies.next()) {
                ++reply_count;
                if (reply->is_error) {
                    std::string text = error_text(*reply);
                    log::debug("Received error reply on attempt {}: {}", attempt,
                               term::escape(text.empty() ? "Unknown error" : text));
                    continue;
                }
                try {
                    if (reply->too_large) throw RuntimeError(too_large_text(*reply));
                    bool left_out = false;
                    VersionInfo versions = parse_version_info(reply->payload, left_out);
                    if (left_out)
                        log::warning("The robot server reported more than {} components; only the first {} by name "
                                     "are shown",
                                     MAX_VERSION_COMPONENTS, MAX_VERSION_COMPONENTS);
                    return versions;
                } catch (const std::exception& e) {
                    log::warning("Failed to parse firmware version reply: {}", term::escape(e.what()));
                }
            }
            if (reply_count == 0)
                log::warning("No replies received on attempt {}/{}", attempt, max_retries);
            else
                log::warning("Received {} replies but none contained valid firmware version data", reply_count);
            timeout = grown(timeout, retry);
        } catch (const std::exception& e) {
            log::error("Exception during firmware version query attempt {}: {}", attempt, term::escape(e.what()));
            if (i == max_retries - 1) {
                log::error("All {} attempts to get firmware version failed", max_retries);
                throw;
            }
        }
    }
    return std::nullopt;
}

VersionInfo get_firmware_version(const zenoh::Session& session, const RobotServerTiming& timing) {
    log::info("Establishing connection to robot...");
    (void)ensure_connection_established(session, timing.connection_timeout, timing.connection_retry_count);
    std::optional<VersionInfo> versions = get_firmware_version_with_retry(session, timing.retry);
    if (!versions || versions->empty()) throw ExitRequest{1};
    return *versions;
}

}  // namespace rovial
