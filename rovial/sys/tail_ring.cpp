#include "rovial/sys/tail_ring.hpp"

#include <algorithm>

namespace rovial {

void TailRing::append(std::string_view bytes) {
    if (data_.size() < capacity_) {
        const std::size_t room = std::min(capacity_ - data_.size(), bytes.size());
        data_.append(bytes.substr(0, room));
        bytes.remove_prefix(room);
    }
    if (bytes.empty()) return;
    if (bytes.size() >= capacity_) {
        // All that was kept goes, and the start of `bytes` with it.
        const std::size_t from = bytes.size() - capacity_;
        before_ = from > 0 ? bytes[from - 1] : data_[(start_ + capacity_ - 1) % capacity_];
        data_.assign(bytes.substr(from));
        start_ = 0;
        return;
    }
    // The oldest bytes.size() bytes give way, the last of them now before the rest.
    before_ = data_[(start_ + bytes.size() - 1) % capacity_];
    const std::size_t first = std::min(bytes.size(), capacity_ - start_);
    data_.replace(start_, first, bytes.substr(0, first));
    data_.replace(0, bytes.size() - first, bytes.substr(first));
    start_ = (start_ + bytes.size()) % capacity_;
}

std::string TailRing::text() const {
    std::string out = data_.substr(start_);
    out.append(data_, 0, start_);
    return out;
}

}  // namespace rovial
