# Group chats: catch-up of 500 messages by the full and the digest path, and the fan-out of
# one message to 20 members, and an honest peer's round trip while a peer after a valid hello
# floods the node (catch-up requests, document requests, invitations into groups of 512),
# beside the direct text round trip and the idle node's round trip of the same run.
tessaro_add_bench(bench_groups SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_groups.cpp)
