// The map of a compact image: which of the archive's bytes its file holds,
// and where.
#include <algorithm>

#include "core/format.h"
#include "zip/unzip_parts.h"

namespace quastel::unzipparts {

Status ImageMap::place(uint64_t at, uint64_t size, uint64_t fileAt) {
  if (at > total_ || size > total_ - at)
    return Error(sformat("%d bytes at %d lie beyond the archive's %d", size, at, total_));
  if (size == 0) return {};
  const uint64_t end = at + size;
  auto endOf = [](const Extent& e) { return e.at + e.size; };
  // The extents the new one overlaps: what they hold before and after it
  // stays.
  auto first = std::partition_point(extents_.begin(), extents_.end(), [&](const Extent& e) { return endOf(e) <= at; });
  auto last = first;
  std::vector<Extent> pieces;
  for (; last != extents_.end() && last->at < end; ++last) {
    if (last->at < at) pieces.push_back({last->at, last->fileAt, at - last->at});
    if (endOf(*last) > end) pieces.push_back({end, last->fileAt + (end - last->at), endOf(*last) - end});
  }
  const Extent added{at, fileAt, size};
  auto before = std::find_if(pieces.begin(), pieces.end(), [&](const Extent& e) { return e.at > at; });
  pieces.insert(before, added);
  const size_t index = static_cast<size_t>(first - extents_.begin());
  first = extents_.erase(first, last);
  extents_.insert(first, pieces.begin(), pieces.end());
  // A run that goes on in the file as it does in the archive is one extent.
  auto continues = [&](const Extent& a, const Extent& b) { return endOf(a) == b.at && a.fileAt + a.size == b.fileAt; };
  size_t i = index > 0 ? index - 1 : 0;
  size_t stop = std::min(extents_.size(), index + pieces.size() + 1);
  while (i + 1 < stop) {
    if (!continues(extents_[i], extents_[i + 1])) {
      ++i;
      continue;
    }
    extents_[i].size += extents_[i + 1].size;
    extents_.erase(extents_.begin() + static_cast<ptrdiff_t>(i + 1));
    --stop;
  }
  return {};
}

std::optional<ImageMap::Run> ImageMap::find(uint64_t at) const {
  auto after = std::upper_bound(extents_.begin(), extents_.end(), at, [](uint64_t a, const Extent& e) { return a < e.at; });
  if (after == extents_.begin()) return std::nullopt;
  const Extent& e = *(after - 1);
  if (at >= e.at + e.size) return std::nullopt;
  return Run{e.fileAt + (at - e.at), e.size - (at - e.at)};
}

}  // namespace quastel::unzipparts
