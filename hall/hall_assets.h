#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace qv::hall {

// A file of the page, compiled into the program.
struct Asset {
    const char* path; // as the browser asks for it
    const char* contentType;
    const char* data;
    std::size_t size;
    std::string_view view() const { return {data, size}; }
};

const std::vector<Asset>& assets();

} // namespace qv::hall
