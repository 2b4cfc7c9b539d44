// What the libraries said while the daemon tried one thing: their warnings
// and worse, kept to give the reason when that thing failed.
#pragma once

#include <string>

namespace hk
{

// From now until end_library_warnings(), the warnings and worse of the
// libraries (every log domain but the program's own, which goes to its own
// handler) are kept. Each line still goes on, unchanged, to the default
// handler set before (ve_log's, or GLib's own; neither takes data).
void keep_library_warnings();

// The lines kept since keep_library_warnings(), "DOMAIN: message", joined
// by "; ". The default handler set before is put back.
std::string end_library_warnings();

} // namespace hk
