/*
 * Derives a stable robot name by gathering hardware identifiers below a configurable root:
 * device-tree serial, model or EEPROM text, CPU serial and part numbers, and interface MAC
 * addresses. Each reader appends prefixed strings to one shared vector and catches its own
 * failures with debug logs, so a bad source only shortens the list. The identifiers are sorted,
 * joined and hashed with SHA-256, and the model version taken from the host name is appended. When
 * the list ends up empty, a fallback name built from a random UUID is produced instead, which
 * differs on every call. has_robot_name_shape recognises both forms.
 */
#include "rovial/robot/name_generation.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "rovial/console/logger.hpp"
#include "rovial/constants.hpp"
#include "rovial/sys/random.hpp"
#include "rovial/sys/sha256.hpp"
#include "rovial/sys/text.hpp"
#include "rovial/sys/file.hpp"
#include "rovial/sys/process.hpp"
#include "rovial/sys/text.hpp"

namespace rovial {

namespace fs = std::filesystem;

namespace {

// Searched for in the host name; the text after it is the model version.
const std::string MODEL_WORD = "zelto";
// Stands in for a host name lacking MODEL_WORD, which makes the version "1".
const std::string DEFAULT_HOST_TEXT = "zelto1";
const std::string MODEL_ABBREVIATION = "ZT";
const std::string FALLBACK_NAME_START = "robot-fallback-";
// Hex digits of the hash kept in a hardware name; has_robot_name_shape checks the same count.
constexpr std::size_t NAME_DIGITS = 10;
// Hex digits kept in a fallback name; has_robot_name_shape requires exactly this many.
constexpr std::size_t FALLBACK_DIGITS = 12;
// An all-zero MAC, as the loopback interface reports, is never used as an identifier.
const std::string ZERO_MAC = "00:00:00:00:00:00";

// Tried in order; only the first file with a usable value contributes, and its prefix is chosen
// from the path text.
const std::array<const char*, 8> IDENTITY_FILES = {
    "proc/device-tree/serial-number",        "proc/device-tree/serial",
    "proc/device-tree/cpus/cpu@0/serial-number", "proc/device-tree/cpu@0/serial-number",
    "proc/device-tree/eeprom-manager/data-size", "proc/device-tree/eeprom-manager/name",
    "proc/device-tree/model",                "proc/device-tree/compatible",
};
// Read only on ARM machines; the first non-empty one contributes a "model:" identifier.
const std::array<const char*, 6> MODEL_FILES = {
    "proc/device-tree/model",          "proc/device-tree/compatible",
    "proc/device-tree/cpus/cpu@0/model", "proc/device-tree/cpus/cpu@0/compatible",
    "proc/device-tree/cpu@0/model",    "proc/device-tree/cpu@0/compatible",
};
// Trimmed values equal to one of these count as no identifier at all.
const std::array<const char*, 4> PLACEHOLDERS = {"None", "Not Specified", "0", "0000000000000000"};

// Decodes the code point starting at `i` (the text is valid UTF-8).
char32_t code_point_at(std::string_view s, std::size_t i, std::size_t& length) {
    // The lead byte decides the length: below 0x80 one byte, from 0xF0 four, from 0xE0 three,
    // otherwise two. The mask 0x3F >> (length - 1) keeps 5, 4 or 3 payload bits. Example: "é" is
    // C3 A9, so cp starts as 0xC3 & 0x1F = 0x03, then (0x03 << 6) | 0x29 gives 0xE9. The bound i +
    // k < s.size() stops a sequence cut off at the end.
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        length = 1;
        return b;
    }
    length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    char32_t cp = b & (0x3F >> (length - 1));
    for (std::size_t k = 1; k < length && i + k < s.size(); ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
    return cp;
}

// White space as Unicode text handling knows it; NUL is not white space.
bool is_unicode_space(char32_t c) {
    // Includes the separators 0x1C to 0x1F and U+0085 besides the usual ASCII and Unicode spaces.
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view strip_unicode(std::string_view s) {
    std::size_t len = 0;
    while (!s.empty() && is_unicode_space(code_point_at(s, 0, len))) s.remove_prefix(len);
    while (!s.empty()) {
        std::size_t start = s.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        if (!is_unicode_space(code_point_at(s, start, len))) break;
        s = s.substr(0, start);
    }
    return s;
}

// The first white-space separated word of `s`; empty when there is none.
std::string_view first_word(std::string_view s) {
    std::size_t len = 0;
    while (!s.empty() && is_unicode_space(code_point_at(s, 0, len))) s.remove_prefix(len);
    std::size_t end = 0;
    while (end < s.size() && !is_unicode_space(code_point_at(s, end, len))) end += len;
    return s.substr(0, end);
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    for (;;) {
        auto nl = text.find('\n');
        // On the last piece find returns npos and substr(0, npos) takes the rest; text ending in
        // '\n' therefore yields a final empty line, and "" yields one empty line.
        lines.push_back(text.substr(0, nl));
        if (nl == std::string_view::npos) return lines;
        text.remove_prefix(nl + 1);
    }
}

std::string decode_text(std::string data, const std::string& what) {
    // The callers catch this runtime_error and skip the source.
    if (!is_valid_utf8(data)) throw std::runtime_error("invalid UTF-8 in " + what);
    return data;
}

// A source file read whole as UTF-8 text with universal line ends, trimmed.
// Throws OsError for the file system's failures, runtime_error for bad text.
std::string read_value(const fs::path& path) {
    std::string text = decode_text(read_file(path), fmt::format("'{}'", path.string()));
    std::string unified;
    // Example: "abc\r\n" and "abc\r" both become "abc\n", which trimming then reduces to "abc";
    // NUL bytes are kept.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            unified += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            unified += text[i];
        }
    }
    return std::string(strip_unicode(unified));
}

bool is_missing_or_refused(const OsError& e) {
    const int err = e.code().value();
    // These errors mean the source is not available, so callers log them briefly or not at all;
    // other errno values get the full message.
    return err == ENOENT || err == EACCES || err == EPERM;
}

// The part of a cpuinfo line between its first ":" and the next one, trimmed.
std::string cpuinfo_value(std::string_view line) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) throw std::runtime_error(fmt::format("no ':' in line '{}'", line));
    std::string_view rest = line.substr(colon + 1);
    // Example: "Serial\t\t: 00000000abcd" yields "00000000abcd"; a second ':' ends the value
    // early. A line without ':' throws, which abandons the rest of read_cpuinfo.
    return std::string(strip_unicode(rest.substr(0, rest.find(':'))));
}

void read_identity_files(const fs::path& root, std::vector<std::string>& ids) {
    try {
        for (const char* relative : IDENTITY_FILES) {
            const fs::path path = root / relative;
            const std::string text = path.string();
            // Paths naming model or compatible give "model:", eeprom-manager paths give "eeprom:",
            // the rest give "serial:".
            const std::string prefix = text.find("model") != std::string::npos ||
                                               text.find("compatible") != std::string::npos
                                           ? "model:"
                                       : text.find("eeprom-manager") != std::string::npos ? "eeprom:"
                                                                                            : "serial:";
            std::string value;
            try {
                value = read_value(path);
            } catch (const OsError& e) {
                if (is_missing_or_refused(e))
                    log::debug("File not found or permission denied: {}", text);
                else
                    log::debug("Error reading {}: {}", text, e.what());
                continue;
            } catch (const std::exception& e) {
                log::debug("Error reading {}: {}", text, e.what());
                continue;
            }
            if (value.empty() || std::find(PLACEHOLDERS.begin(), PLACEHOLDERS.end(), value) != PLACEHOLDERS.end())
                continue;
            ids.push_back(prefix + value);
            // Stops after the first accepted value, so at most one identifier comes from this
            // list.
            return;
        }
    } catch (const std::exception& e) {
        log::debug("Failed to get hardware identifiers: {}", e.what());
    }
}

void read_cpuinfo(const fs::path& root, std::vector<std::string>& ids) {
    try {
        try {
            const std::string text = read_value(root / "proc/cpuinfo");
            if (text.empty()) return;
            const auto lines = split_lines(text);
            if (text.find("Serial") != std::string::npos) {
                for (auto line : lines) {
                    if (line.find("Serial") == std::string_view::npos) continue;
                    std::string value = cpuinfo_value(line);
                    // Only the first Serial line with a real value is taken; zero strings are
                    // skipped.
                    if (!value.empty() && value != "0" && value != "0000000000000000") {
                        ids.push_back("cpu:" + value);
                        break;
                    }
                }
            }
            // Every CPU part and CPU revision line is added, one per core when cpuinfo repeats
            // them, so duplicates are kept.
            if (text.find("CPU part") != std::string::npos) {
                for (auto line : lines) {
                    if (line.find("CPU part") != std::string_view::npos)
                        ids.push_back("cpu-part:" + cpuinfo_value(line));
                    else if (line.find("CPU revision") != std::string_view::npos)
                        ids.push_back("cpu-rev:" + cpuinfo_value(line));
                }
            }
        } catch (const std::exception& e) {
            log::debug("Error reading CPU info: {}", e.what());
        }
    } catch (const std::exception& e) {
        log::debug("Failed to get CPU info: {}", e.what());
    }
}

void read_interface_addresses(const fs::path& root, std::vector<std::string>& ids) {
    const fs::path net = root / "sys/class/net";
    std::vector<std::string> names;
    try {
        // Names are collected first, so a failure to list the directory returns before any MAC is
        // added. Listing order does not matter because the identifiers are sorted before hashing.
        for (const auto& entry : fs::directory_iterator(net)) names.push_back(entry.path().filename().string());
    } catch (const std::exception& e) {
        log::debug("Error listing network interfaces: {}", e.what());
        return;
    }
    for (const auto& name : names) {
        try {
            std::string value = read_value(net / name / "address");
            if (!value.empty() && value != ZERO_MAC) ids.push_back("mac:" + value);
        } catch (const OsError& e) {
            // Interfaces without a readable address file are passed over without a message.
            if (!is_missing_or_refused(e)) log::debug("Error reading MAC for {}: {}", name, e.what());
        } catch (const std::exception& e) {
            log::debug("Error reading MAC for {}: {}", name, e.what());
        }
    }
}

void read_link_listing(std::vector<std::string>& ids) {
    try {
        const std::vector<std::string> argv = {"ip", "link", "show"};
        ProcessResult result = check_process(argv, ProcessOutput::capture);
        const std::string text = decode_text(std::move(result.stdout_text), "the output of ip");
        // Empty output adds nothing; each "link/ether" line contributes the word after it, so MACs
        // already read from sysfs appear twice.
        if (strip_unicode(text).empty()) return;
        for (auto line : split_lines(text)) {
            auto at = line.find("link/ether");
            if (at == std::string_view::npos) continue;
            std::string_view value = first_word(line.substr(at + std::string_view("link/ether").size()));
            // A missing address throws and ends the scan, keeping the MACs added from earlier
            // lines.
            if (value.empty()) throw std::runtime_error(fmt::format("no address after link/ether in '{}'", line));
            if (value != ZERO_MAC) ids.push_back("mac:" + std::string(value));
        }
    } catch (const std::exception& e) {
        log::debug("Error running ip command: {}", e.what());
    }
}

void read_model_files(const fs::path& root, std::vector<std::string>& ids) {
    try {
        for (const char* relative : MODEL_FILES) {
            const fs::path path = root / relative;
            try {
                std::string value = read_value(path);
                if (value.empty()) continue;
                ids.push_back("model:" + value);
                return;
            } catch (const OsError& e) {
                if (!is_missing_or_refused(e)) log::debug("Error reading {}: {}", path.string(), e.what());
            } catch (const std::exception& e) {
                log::debug("Error reading {}: {}", path.string(), e.what());
            }
        }
    } catch (const std::exception& e) {
        log::debug("Failed to get device tree info: {}", e.what());
    }
}

std::string lower_ascii(std::string s) {
    // The unsigned char parameter keeps bytes above 0x7F from reaching tolower as negative values.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string uuid4() {
    std::string b = secure_random_bytes(16);
    // Sets the version nibble to 4 and the two variant bits to 10, as a random UUID requires.
    b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
    std::string out;
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 hex grouping.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += fmt::format("{:02x}", static_cast<unsigned char>(b[i]));
    }
    return out;
}

}  // namespace

HardwareSources local_hardware_sources() {
    struct utsname names {};
    HardwareSources sources;
    // If uname fails, both fields stay empty, so collection reads nothing and the fallback name is
    // used.
    if (::uname(&names) == 0) {
        sources.system = lower_ascii(names.sysname);
        sources.machine = lower_ascii(names.machine);
    }
    return sources;
}

std::vector<std::string> collect_hardware_identifiers(const HardwareSources& sources) {
    log::debug("System: {}, Machine: {}", sources.system, sources.machine);
    std::vector<std::string> ids;
    // Non-Linux systems get no identifiers and therefore the fallback name.
    if (sources.system != "linux") return ids;
    read_identity_files(sources.root, ids);
    read_cpuinfo(sources.root, ids);
    // Each reader catches its own errors; this outer catch only guards the MAC pair as a whole.
    try {
        read_interface_addresses(sources.root, ids);
        read_link_listing(ids);
    } catch (const std::exception& e) {
        log::debug("Failed to get MAC addresses: {}", e.what());
    }
    // Matches "aarch64" and any machine name containing "arm", such as armv7l.
    if (sources.machine.find("aarch64") != std::string::npos || sources.machine.find("arm") != std::string::npos)
        read_model_files(sources.root, ids);
    return ids;
}

std::string robot_model_version(std::string_view hostname) {
    std::string host(hostname);
    if (host.find(MODEL_WORD) == std::string::npos) {
        log::warning("Hostname {} does not contain '{}', please check the machine.", host, MODEL_WORD);
        host = DEFAULT_HOST_TEXT;
        log::warning("Using default model: {}", DEFAULT_HOST_TEXT);
    }
    // Example: "lab-zelto-2" gives "-2" after the first model word, the "-" is dropped, and the
    // result is "2"; "zeltoAzeltoB" gives "A". The default host text gives "1".
    std::string_view rest = std::string_view(host).substr(host.find(MODEL_WORD) + MODEL_WORD.size());
    rest = rest.substr(0, rest.find(MODEL_WORD));
    if (rest.starts_with('-')) rest.remove_prefix(1);
    return std::string(rest);
}

std::string hardware_robot_name(std::vector<std::string> identifiers, std::string_view hostname) {
    // Sorting makes the name independent of the order the sources were read in and of directory
    // order; duplicates stay and count in the hash.
    std::sort(identifiers.begin(), identifiers.end());
    std::string hardware_string;
    for (std::size_t i = 0; i < identifiers.size(); ++i) hardware_string += (i ? "-" : "") + identifiers[i];
    const std::string hash_hex = sha256_hex(hardware_string);
    const std::string version = lower_ascii(robot_model_version(hostname));
    // Example: version "2" and a hash starting 3f9a0c71de give ROBOT_NAME_PREFIX +
    // "zt3f9a0c71de-2", with the prefix lower-cased too.
    return lower_ascii(ROBOT_NAME_PREFIX + MODEL_ABBREVIATION + hash_hex.substr(0, NAME_DIGITS) + "-" + version);
}

std::string fallback_robot_name(std::string_view system, std::string_view machine) {
    log::warning("Could not determine any hardware identifiers, using fallback method");
    const std::string fallback_id = fmt::format("{}-{}-{}", system, machine, uuid4());
    // The UUID makes every call different, so this name is not stable across runs.
    return FALLBACK_NAME_START + sha256_hex(fallback_id).substr(0, FALLBACK_DIGITS);
}

bool has_robot_name_shape(std::string_view name) {
    auto lower_hex = [](std::string_view digits) {
        return std::all_of(digits.begin(), digits.end(),
                           [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    };
    const std::string model = lower_ascii(MODEL_ABBREVIATION);
    if (name.starts_with(model)) {
        name.remove_prefix(model.size());
        // Needs ten hex digits followed at once by '-'; any suffix, even an empty one, may follow.
        // Example: "zt0123456789-2" passes, "zt0123456789" fails for lack of the '-'.
        return name.size() > NAME_DIGITS && lower_hex(name.substr(0, NAME_DIGITS)) && name[NAME_DIGITS] == '-';
    }
    if (name.starts_with(FALLBACK_NAME_START)) {
        name.remove_prefix(FALLBACK_NAME_START.size());
        // Exactly twelve lower-case hex digits with nothing after them.
        return name.size() == FALLBACK_DIGITS && lower_hex(name);
    }
    return false;
}

std::string host_name() {
    char buf[HOST_NAME_MAX + 1] = {};
    // One byte is held back and the buffer is zeroed, so the result stays terminated even if the
    // name is truncated.
    if (::gethostname(buf, sizeof buf - 1) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot get the host name");
    return buf;
}

std::string generate_unique_robot_name(const HardwareSources& sources) {
    std::vector<std::string> identifiers = collect_hardware_identifiers(sources);
    if (identifiers.empty()) return fallback_robot_name(sources.system, sources.machine);
    // The host name is fetched only here, so the fallback path does not depend on it.
    return hardware_robot_name(std::move(identifiers), host_name());
}

std::string generate_unique_robot_name() { return generate_unique_robot_name(local_hardware_sources()); }

}  // namespace rovial
