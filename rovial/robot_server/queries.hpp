#pragma once

// rovial's client of the robot server on the SoC: the robot model taken from
// the robot name, the heartbeat wait, the MCU firmware update query and the
// firmware version query. The caller owns the Zenoh session of every call.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "rovial/proto/haskard_query.pb.h"
#include "rovial/proto/soc_internal.pb.h"
#include "rovial/robot_server_constants.hpp"
#include "rovial/zenoh/session.hpp"

namespace rovial {

inline constexpr double DEFAULT_CONNECTION_TIMEOUT = 5.0;
inline constexpr int DEFAULT_CONNECTION_RETRY_COUNT = 3;
inline constexpr int DEFAULT_QUERY_MAX_RETRIES = 5;
inline constexpr double DEFAULT_QUERY_INITIAL_TIMEOUT = 3.0;
inline constexpr double DEFAULT_QUERY_MAX_TIMEOUT = 10.0;
inline constexpr double DEFAULT_BACKOFF_FACTOR = 1.5;
inline constexpr double DEFAULT_JITTER_MAX = 0.5;

// The update query's own time-outs.
inline constexpr double DEFAULT_UPDATE_INITIAL_TIMEOUT = 40.0;
inline constexpr double DEFAULT_UPDATE_MAX_TIMEOUT = 60.0;

inline constexpr std::array<std::pair<McuBoardType, soc_internal::BoardType>, 3> MCU_BOARD_NAME_MAP = {{
    {McuBoardType::arm, soc_internal::ARM},
    {McuBoardType::chassis, soc_internal::CHASSIS},
    {McuBoardType::torso, soc_internal::TORSO},
}};

// version_info: component name to its firmware version, in byte order of
// the names.
using VersionInfo = std::map<std::string, haskard::FirmwareVersion>;

// The most components a version reply is read for: a robot has a few
// boards, and a reply that lists more shows the first ones by name.
inline constexpr std::size_t MAX_VERSION_COMPONENTS = 256;

// The largest reply of the robot server read at all: a version reply of
// MAX_VERSION_COMPONENTS components with every text at its 64 KiB bound is
// under 50 MB, an update reply a few KB. A larger one is refused unread, as
// a malformed one is, and costs no more than the Zenoh library's own copy.
inline constexpr std::size_t MAX_ROBOT_SERVER_REPLY = std::size_t{64} << 20;

// The model of the robot named by ROBOT_NAME (read now), e.g. "zelto-1" for
// "kx/zt...-1". Throws ValueError when the name is unset, malformed or of an
// unknown model.
std::string get_robot_model();

// Waits for one heartbeat sample of the robot server under the robot name:
// `retry_count` tries of `timeout` seconds, 0.5 s × the try's number apart.
// True once a sample arrived. Logs nothing; Zenoh errors and Interrupted
// reach the caller.
bool ensure_connection_established(const zenoh::Session& session, double timeout = DEFAULT_CONNECTION_TIMEOUT,
                                   int retry_count = DEFAULT_CONNECTION_RETRY_COUNT);

// How a query is retried: the first time-out, its cap, its growth per
// failure, and the bound of the random jitter added to each pause.
struct QueryRetry {
    int max_retries = DEFAULT_QUERY_MAX_RETRIES;
    double initial_timeout = DEFAULT_QUERY_INITIAL_TIMEOUT;
    double max_timeout = DEFAULT_QUERY_MAX_TIMEOUT;
    double backoff_factor = DEFAULT_BACKOFF_FACTOR;
    double jitter_max = DEFAULT_JITTER_MAX;
};

inline constexpr QueryRetry UPDATE_QUERY_RETRY{DEFAULT_QUERY_MAX_RETRIES, DEFAULT_UPDATE_INITIAL_TIMEOUT,
                                               DEFAULT_UPDATE_MAX_TIMEOUT, DEFAULT_BACKOFF_FACTOR,
                                               DEFAULT_JITTER_MAX};

// The heartbeat wait before a query and the query's retries; tests shorten
// them.
struct RobotServerTiming {
    double connection_timeout = DEFAULT_CONNECTION_TIMEOUT;
    int connection_retry_count = DEFAULT_CONNECTION_RETRY_COUNT;
    QueryRetry retry;
};

// Sends `firmware_bytes` to the robot server in one update query per
// attempt. True when the board took the image (its versions before and
// after are printed); false after a negative reply or no reply to the last
// attempt. The error of the last attempt is rethrown.
bool update_mcu_firmware_with_retry(std::span<const std::uint8_t> firmware_bytes, McuBoardType mcu_board_type,
                                    const zenoh::Session& session, const QueryRetry& retry = UPDATE_QUERY_RETRY);

// The heartbeat wait, then the update query. Throws ExitRequest{1} when the
// update failed (already logged); other errors reach the caller.
void update_mcu_firmware(std::span<const std::uint8_t> firmware_bytes, McuBoardType mcu_board_type,
                         const zenoh::Session& session,
                         const RobotServerTiming& timing = {DEFAULT_CONNECTION_TIMEOUT,
                                                            DEFAULT_CONNECTION_RETRY_COUNT, UPDATE_QUERY_RETRY});

// The versions of the first reply that parses (possibly none at all), or
// nullopt when no attempt brought one. The error of the last attempt is
// rethrown.
std::optional<VersionInfo> get_firmware_version_with_retry(const zenoh::Session& session,
                                                           const QueryRetry& retry = {});

// The heartbeat wait, then the version query. Throws ExitRequest{1} when no
// versions came back; errors of the query reach the caller.
VersionInfo get_firmware_version(const zenoh::Session& session, const RobotServerTiming& timing = {});

}  // namespace rovial
