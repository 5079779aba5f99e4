// Benchmarks that run the whole app write only under one private folder: its temporary
// directory, its data, configuration and cache folders, and the journal socket it logs to.
#pragma once

#include <stdlib.h>

#include <filesystem>

namespace bench {

inline void keep_the_app_in(const std::filesystem::path& scratch) {
  setenv("TMPDIR", scratch.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (scratch / "config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (scratch / "cache").c_str(), 1);
  setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
  setenv("VELOTRA_JOURNAL_SOCKET", (scratch / "journal.socket").c_str(), 1);
}

}  // namespace bench
