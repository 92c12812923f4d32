# Paste tokens of handoffs are gzip members.
find_package(ZLIB REQUIRED)
target_link_libraries(bridge PUBLIC ZLIB::ZLIB)
