/*
 * Decides the inputs of a pack run: finding image files in a directory by glob, choosing the
 * package's output path, splitting the robots list and labelling an image by its name. The
 * functions are independent, and package_output_path relies on path_extension and
 * FirmwarePackage's extension.
 */
#include "rovial/firmware/pack.hpp"

#include <fnmatch.h>

#include <algorithm>

#include "rovial/firmware/package.hpp"

namespace rovial {

namespace fs = std::filesystem;

std::vector<fs::path> find_images(const fs::path& directory, std::string_view pattern) {
    const std::string glob(pattern);
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(directory)) {
        std::error_code ec;
        // A dangling link names no file to pack.
        if (!fs::exists(entry.path(), ec)) continue;
        // fnmatch gets no flags and matches the bare file name, so '*' also matches across dots.
        if (::fnmatch(glob.c_str(), entry.path().filename().c_str(), 0) == 0) found.push_back(entry.path());
    }
    // directory_iterator gives no order of its own; sorting makes the choice repeatable.
    std::sort(found.begin(), found.end());
    return found;
}

fs::path package_output_path(const std::optional<fs::path>& output, const std::string& filename) {
    if (!output) return fs::current_path() / filename;
    // A path that cannot be looked at (a link loop) is left to the writer
    // to report.
    std::error_code ec;
    // When status fails, ec is set and the status is not-found, so the checks below fall through
    // to the extension rules.
    const fs::file_status status = fs::status(*output, ec);
    if (fs::is_directory(status)) return *output / filename;
    // A device or pipe (-o /dev/stdout) takes the package as it is named.
    if (fs::exists(status) && !fs::is_regular_file(status)) return *output;
    std::string extension = path_extension(*output);
    if (extension == FirmwarePackage::PACKAGE_EXTENSION) return *output;
    if (extension.empty()) {
        fs::create_directories(*output);
        return *output / filename;
    }
    fs::path replaced = *output;
    return replaced.replace_extension(FirmwarePackage::PACKAGE_EXTENSION);
}

std::vector<std::string> parse_robots_list(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\v\f";
    std::vector<std::string> robots;
    std::size_t start = 0;
    // Using <= lets an empty text or a trailing comma still give a last empty item, which is then
    // dropped. For example, " a, ,b," yields "a" and "b".
    while (start <= text.size()) {
        // find returns npos for the last item, and min turns that into the end of the text.
        std::size_t end = std::min(text.find(',', start), text.size());
        std::string_view item = text.substr(start, end - start);
        std::size_t first = item.find_first_not_of(blanks);
        if (first != std::string_view::npos)
            robots.emplace_back(item.substr(first, item.find_last_not_of(blanks) - first + 1));
        start = end + 1;
    }
    return robots;
}

std::string_view image_label(std::string_view filename) {
    // "arm" is tested first, so a name containing both "arm" and "chassis" is labelled ARM.
    if (filename.find("arm") != std::string_view::npos) return "ARM";
    if (filename.find("chassis") != std::string_view::npos) return "Chassis";
    if (filename.find("physical_head") != std::string_view::npos) return "Head";
    return "Unknown";
}

}  // namespace rovial
