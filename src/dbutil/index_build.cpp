// The keys are idstrings, evenly spread, so sorting them is a counting pass over their top
// bits and a small stable sort within each bucket: the index is one sorted block, built
// without one allocation per entry, and within a key the files stay in file order. Each file
// links to the one of its key read before it; the last one read heads the chain. The files
// themselves are only read and written in file id order: in key order nearly every access to
// them would miss the cache.
#include "dbutil/index_build.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include "util/team.h"

namespace mox::db::detail {

namespace {

// The index is built by up to this many threads, each with at least this many records.
constexpr size_t kMostRanges = 4;
constexpr size_t kRecordsPerRange = 32768;

// Languages by rank: equal ranks are equal langIds, and ranks sort as langIds do. Rank 0 is
// no language.
class LanguageRanks {
 public:
  explicit LanguageRanks(const std::map<uint32_t, uint64_t>& languages) {
    std::vector<uint64_t> langIds{0, kUnknownLanguage};
    for (const auto& language : languages) langIds.push_back(language.second);
    std::sort(langIds.begin(), langIds.end());
    langIds.erase(std::unique(langIds.begin(), langIds.end()), langIds.end());
    const auto rank = [&langIds](uint64_t langId) {
      return static_cast<uint32_t>(std::lower_bound(langIds.begin(), langIds.end(), langId) -
                                   langIds.begin());
    };
    for (const auto& language : languages)
      ranks_.emplace_back(language.first, rank(language.second));
    unknownRank_ = rank(kUnknownLanguage);
  }

  // The rank of a stored language number; a number the table does not name is "unknown".
  uint32_t of(uint32_t number) const {
    if (number == 0) return 0u;
    const auto found = std::lower_bound(ranks_.begin(), ranks_.end(), std::make_pair(number, 0u));
    return found != ranks_.end() && found->first == number ? found->second : unknownRank_;
  }

 private:
  std::vector<std::pair<uint32_t, uint32_t>> ranks_;  // language number, rank; by number
  uint32_t unknownRank_ = 0;
};

// One thread's share of the sort: a range of buckets.
struct IndexRange {
  size_t firstBucket = 0, endBucket = 0;
  // (file, the file of its key read before it), by file id - 1
  std::vector<std::pair<uint32_t, uint32_t>> chains;
  bool repeats = false;  // two of its files share name, ext and language
  std::exception_ptr failure;
};

// Whether two of `languages`, the (language rank, file id - 1) of the files of one key, share
// a language; sorts them by language.
bool repeats_a_language(std::vector<std::pair<uint32_t, uint32_t>>& languages) {
  const auto by_language = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (languages.size() > 16) {
    std::stable_sort(languages.begin(), languages.end(), by_language);
  } else {  // a few languages: an insertion sort, stable and without a buffer to allocate
    for (size_t i = 1; i < languages.size(); ++i)
      for (size_t j = i; j > 0 && by_language(languages[j], languages[j - 1]); --j)
        std::swap(languages[j], languages[j - 1]);
  }
  for (size_t i = 1; i < languages.size(); ++i)
    if (languages[i].first == languages[i - 1].first) return true;
  return false;
}

// Throws the DatabaseError of the first record, in file order, that repeats the name, ext and
// language of an earlier one.
void fail_on_first_repeat(const std::string& path, Records<MiniFileRecord> stored,
                          const LanguageRanks& ranks) {
  std::map<std::pair<uint64_t, uint64_t>, std::vector<std::pair<uint32_t, uint32_t>>> read;
  for (size_t i = 0; i < stored.size(); ++i) {
    const MiniFileRecord record = stored[i];
    const uint32_t rank = ranks.of(record.language);
    auto& earlier = read[{record.name, record.ext}];
    for (const auto& [earlierRank, earlierId] : earlier) {
      if (earlierRank != rank) continue;
      throw DatabaseError(path + ": file id " + std::to_string(record.fileId) +
                          " repeats the name, ext and language of file id " +
                          std::to_string(earlierId));
    }
    earlier.emplace_back(rank, record.fileId);
  }
}

// A team of threads builds the index in phases, with a meeting between each: each counts the
// buckets of its share of the records, one of them turns the counts into places, each puts its
// records in their places (shares follow each other in file order, so within a bucket the
// records stay in file order), and each then sorts a range of buckets and cuts it down to its
// keys. The ranges' keys are then moved together.
class IndexBuild {
 public:
  IndexBuild(IndexTables& tables, Records<MiniFileRecord> stored, const LanguageRanks& ranks,
             FilesReady& filled)
      : tables_(tables), stored_(stored), ranks_(ranks), filled_(filled) {}

  // Builds the index; the ranges' first failure is raised here. Whether a record repeats an
  // earlier one's language: repeats().
  void run() {
    sizeTables();
    const size_t wanted = std::clamp<size_t>(stored_.size() / kRecordsPerRange, 1,
                                             std::min<size_t>(kMostRanges, bucketCount_));
    vldhook::Util::Team team(wanted);
    parts_ = team.size();
    ranges_.resize(parts_);
    places_.assign(parts_, std::vector<uint32_t>(bucketCount_, 0));
    keyCounts_.assign(bucketCount_, 0);
    team.run([&](size_t part) {
      countShare(part);
      team.meet();
      if (part == 0) placeBuckets();
      team.meet();
      placeShare(part);
      team.meet();
      sortRange(part);
    });
    for (IndexRange& range : ranges_)
      if (range.failure) std::rethrow_exception(range.failure);
  }

  bool repeats() const {
    return std::any_of(ranges_.begin(), ranges_.end(),
                       [](const IndexRange& r) { return r.repeats; });
  }

  // Moves each range's keys down to close the gaps that the merged language variants left.
  // The buckets counted records; from here on they count keys.
  void closeGaps() {
    std::vector<IndexEntry, LargeAllocator<IndexEntry>>& index = tables_.index;
    std::vector<uint32_t>& buckets = tables_.buckets;
    size_t keys = 0;
    for (const IndexRange& range : ranges_) {
      const size_t from = buckets[range.firstBucket];
      size_t at = keys;
      for (size_t b = range.firstBucket; b < range.endBucket; ++b) {
        buckets[b] = static_cast<uint32_t>(at);
        at += keyCounts_[b];
      }
      // (An empty range of an empty index has no storage to move.)
      if (at > keys) std::memmove(&index[keys], &index[from], (at - keys) * sizeof(IndexEntry));
      keys = at;
    }
    buckets[bucketCount_] = static_cast<uint32_t>(keys);
    index.resize(keys);
  }

 private:
  // Enough buckets for about four records each, and an index entry per record.
  void sizeTables() {
    const size_t count = stored_.size();
    tables_.bucketBits = 0;
    while (tables_.bucketBits < 24 && (size_t{4} << (tables_.bucketBits + 1)) <= count)
      ++tables_.bucketBits;
    bucketCount_ = size_t{1} << tables_.bucketBits;
    tables_.buckets.assign(bucketCount_ + 1, 0);
    tables_.index.resize(count);
  }

  size_t shareBegin(size_t part) const { return stored_.size() * part / parts_; }

  // Counts the records of the share in each bucket.
  void countShare(size_t part) {
    std::vector<uint32_t>& place = places_[part];
    for (size_t i = shareBegin(part); i < shareBegin(part + 1); ++i)
      ++place[tables_.bucketOf(stored_[i].name)];
  }

  // Turns every share's counts into the place of its first record in each bucket.
  void placeBuckets() {
    uint32_t at = 0;
    for (size_t b = 0; b < bucketCount_; ++b) {
      tables_.buckets[b] = at;
      for (std::vector<uint32_t>& share : places_) at += std::exchange(share[b], at);
    }
    tables_.buckets[bucketCount_] = at;
  }

  // Puts the share's records in their places.
  void placeShare(size_t part) {
    std::vector<uint32_t>& place = places_[part];
    for (size_t i = shareBegin(part); i < shareBegin(part + 1); ++i) {
      const MiniFileRecord record = stored_[i];
      tables_.index[place[tables_.bucketOf(record.name)]++] = {
          idfile(record.name, record.ext), record.fileId - 1, ranks_.of(record.language)};
    }
  }

  // Sorts the part's range of buckets and links its language chains, keeping any failure.
  void sortRange(size_t part) {
    IndexRange& range = ranges_[part];
    range.firstBucket = bucketCount_ * part / parts_;
    range.endBucket = bucketCount_ * (part + 1) / parts_;
    try {
      range.chains.reserve(tables_.buckets[range.endBucket] - tables_.buckets[range.firstBucket]);
      sortBuckets(range);
      keepKeys(range);
      if (filled_.wait()) linkChains(range);
    } catch (...) {
      range.failure = std::current_exception();
    }
  }

  // Sorts each bucket of the range by key, stably.
  void sortBuckets(const IndexRange& range) {
    const auto by_key = [](const IndexEntry& x, const IndexEntry& y) { return x.key < y.key; };
    for (size_t b = range.firstBucket; b < range.endBucket; ++b) {
      IndexEntry* first = tables_.index.data() + tables_.buckets[b];
      IndexEntry* last = tables_.index.data() + tables_.buckets[b + 1];
      // An empty bucket (every bucket of an empty database, whose index has no storage at
      // all) has nothing to sort, and first + 1 would step off a null pointer.
      if (last - first < 2) continue;
      if (last - first > 32) {
        std::stable_sort(first, last, by_key);
        continue;
      }
      for (IndexEntry* at = first + 1; at < last; ++at) {
        const IndexEntry moving = *at;
        IndexEntry* to = at;
        for (; to > first && by_key(moving, to[-1]); --to) to[0] = to[-1];
        *to = moving;
      }
    }
  }

  // Keeps one entry per key, that of its last record, from the range's first record on;
  // counts the keys of each bucket and notes the chains and any repeated language.
  void keepKeys(IndexRange& range) {
    std::vector<IndexEntry, LargeAllocator<IndexEntry>>& index = tables_.index;
    const size_t begin = tables_.buckets[range.firstBucket];
    const size_t end = tables_.buckets[range.endBucket];
    std::vector<std::pair<uint32_t, uint32_t>> group;  // (rank, file) of one key, reused
    size_t keys = begin;
    for (size_t first = begin; first < end;) {
      size_t last = first;
      while (last + 1 < end && index[last + 1].key == index[first].key) ++last;
      if (last > first) {
        group.clear();
        for (size_t i = first; i <= last; ++i) group.emplace_back(index[i].language, index[i].file);
        if (repeats_a_language(group)) range.repeats = true;
        for (size_t i = first + 1; i <= last; ++i)
          range.chains.emplace_back(index[i].file, index[i - 1].file);
      }
      ++keyCounts_[tables_.bucketOf(index[last].key.name)];
      index[keys++] = index[last];
      first = last + 1;
    }
  }

  // Once the files are in place: each file of a chain links to the one read before it.
  void linkChains(const IndexRange& range) {
    for (const auto& [file, earlier] : range.chains)
      tables_.files[file].next = &tables_.files[earlier];
  }

  IndexTables& tables_;
  const Records<MiniFileRecord> stored_;
  const LanguageRanks& ranks_;
  FilesReady& filled_;
  size_t bucketCount_ = 0;
  size_t parts_ = 1;
  std::vector<IndexRange> ranges_;
  // By share: its count of each bucket, then where its next record of the bucket goes.
  std::vector<std::vector<uint32_t>> places_;
  std::vector<uint32_t> keyCounts_;  // by bucket; each range writes only its own
};

}  // namespace

void FilesReady::open(bool filled) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (opened_) return;
  opened_ = true;
  filled_ = filled;
  changed_.notify_all();
}

bool FilesReady::wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return opened_; });
  return filled_;
}

void build_index(IndexTables& tables, const std::string& path, Records<MiniFileRecord> stored,
                 const std::map<uint32_t, uint64_t>& languages, FilesReady& filled) {
  const LanguageRanks ranks(languages);
  IndexBuild build(tables, stored, ranks, filled);
  build.run();
  // Which file repeats a language first is a question of file order, which the sorted ranges
  // have lost: a broken table is read once more, in that order.
  if (build.repeats()) fail_on_first_repeat(path, stored, ranks);
  build.closeGaps();
}

}  // namespace mox::db::detail
