#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/files_internal.h"
#include "platform/listing.h"
#include "platform/text.h"

namespace {

// The open listings of the process: each a snapshot taken when it was made,
// read entry by entry.
struct Listing {
  std::vector<DirEntry> entries;
  size_t next = 0;
};

std::mutex& ListingsLock() {
  static auto* lock = new std::mutex();
  return *lock;
}

std::map<DirHandle, std::shared_ptr<Listing>>& Listings() {
  static auto* listings = new std::map<DirHandle, std::shared_ptr<Listing>>();
  return *listings;
}

}  // namespace

namespace files_internal {

DirHandle RegisterListing(std::vector<DirEntry> entries) {
  auto listing = std::make_shared<Listing>();
  listing->entries = std::move(entries);
  std::sort(listing->entries.begin(), listing->entries.end(), [](const DirEntry& a, const DirEntry& b) {
    return TextToNameBytes(a.name) < TextToNameBytes(b.name);
  });
  const DirHandle handle = NewHandleNumber();
  std::lock_guard<std::mutex> guard(ListingsLock());
  Listings()[handle] = std::move(listing);
  return handle;
}

bool WildcardMatch(std::u16string_view name, std::u16string_view pattern) {
  size_t n = 0, p = 0, starP = std::u16string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == u'?' || pattern[p] == name[n])) {
      ++n;
      ++p;
    } else if (p < pattern.size() && pattern[p] == u'*') {
      starP = p++;
      starN = n;
    } else if (starP != std::u16string_view::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  return p == pattern.size();
}

}  // namespace files_internal

int DirNextEntry(DirHandle listing, DirEntry* entry) {
  std::lock_guard<std::mutex> guard(ListingsLock());
  auto it = Listings().find(listing);
  if (it == Listings().end() || it->second->next >= it->second->entries.size()) return 0;
  *entry = it->second->entries[it->second->next++];
  return 1;
}

int DirIsOpen(DirHandle listing) {
  std::lock_guard<std::mutex> guard(ListingsLock());
  return Listings().count(listing) ? 1 : 0;
}

int DirFinish(DirHandle listing) {
  std::lock_guard<std::mutex> guard(ListingsLock());
  return Listings().erase(listing) ? 1 : 0;
}
