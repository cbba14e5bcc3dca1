#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <iterator>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <vector>

#include "pkg/limits/limits.hpp"

namespace kuvo::limits {

// Reads an ordered index (a std::map) under `mu` taken for reading, at most `slice` entries
// per hold (see kSharedStoreReadSlice), so that a writer waiting for the lock goes in between
// holds and a long read, of however many records, never keeps it out for longer than one slice.
// Each slice goes on after the last key the one before read, wherever writes meanwhile moved
// the rest: an entry written in between is read if its key comes later, never twice.
//
// visit(key, value) runs with the lock held and answers false to stop. `between`, when set,
// runs between slices with no lock held.
template <class Mutex, class Index, class Visit>
void ReadBySlices(Mutex& mu, const Index& index, std::size_t slice, Visit visit,
                  const std::function<void()>& between = {}) {
  slice = std::max<std::size_t>(slice, 1);
  std::optional<typename Index::key_type> after;
  for (;;) {
    {
      std::shared_lock lock(mu);
      auto it = after ? index.upper_bound(*after) : index.begin();
      for (std::size_t n = 0; n < slice && it != index.end(); ++n, ++it) {
        if (!visit(it->first, it->second)) return;
      }
      if (it == index.end()) return;
      after = std::prev(it)->first;
    }
    if (between) between();
  }
}

// One page of the records an ordered index names, in its order, read by ReadBySlices: those
// that `keep` passes, `offset` of them passed over (counted, never copied), at most `limit` of
// the rest copied (0 or less: all). find(value) answers the record the entry names, or null.
template <class Mutex, class Index, class Find, class Keep>
auto PageBySlices(Mutex& mu, const Index& index, std::size_t slice, Find find, Keep keep,
                  int limit, int offset, const std::function<void()>& between = {}) {
  using Record = std::remove_cvref_t<decltype(*find(index.begin()->second))>;
  std::vector<Record> out;
  std::size_t skip = offset > 0 ? static_cast<std::size_t>(offset) : 0;
  ReadBySlices(
      mu, index, slice,
      [&](const auto&, const auto& value) {
        const Record* r = find(value);
        if (r == nullptr || !keep(*r)) return true;
        if (skip > 0) {
          --skip;
          return true;
        }
        out.push_back(r->Clone());
        return limit <= 0 || out.size() < static_cast<std::size_t>(limit);
      },
      between);
  return out;
}

}  // namespace kuvo::limits
