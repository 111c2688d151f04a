// The system-call filter of a component server's sandbox (a seccomp BPF
// program, made with libseccomp where configure found it): what it refuses
// is listed in filter.cpp and in ordtest-serve(1).
#pragma once

#include <string>
#include <vector>

namespace ordtest {

// Whether the filter is built in (libseccomp was found).
bool sandboxHasFilter();

// The filter as the BPF program the kernel loads (sock_filter entries),
// with refuse_processes no new process but threads; empty, with why, when
// it cannot be made (or is not built in).
std::vector<unsigned char> systemCallFilter(bool refuse_processes, std::string& why);

}  // namespace ordtest
