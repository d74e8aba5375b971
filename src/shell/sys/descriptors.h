// How many files the process may hold open, and the shares of that which pages may take.
#pragma once

#include <cstddef>

namespace shell {

// Main thread, at start, before anything opens many files. Raises the soft limit on open files
// to the hard one, as browsers do: the engine alone holds hundreds, and the usual soft limit of
// 1024 is a default for old programs that select() on descriptors, not a bound the system needs.
void raise_open_file_limit();

// Any thread. The soft limit on open files as it is now.
std::size_t open_file_limit();

// Any thread. How many of one kind of thing that holds `per_item` descriptors pages may have at
// once: at most a quarter of the limit for the kind (downloads, programs), so that with both
// full the engine, new windows and the program's own files still have half of it; at least
// `least` and at most `most`.
std::size_t descriptor_share(std::size_t per_item, std::size_t least, std::size_t most);

}  // namespace shell
