# The fuzz targets, one fuzz_<name>.cpp each: built by `make fuzz` (CMakeLists.txt here) and
# replayed by `make test` (../fuzz_replay.cmake).
set(TESSARO_FUZZ_TARGETS
  fuzz_announcement
  fuzz_app_call_signals
  fuzz_app_linkable_text
  fuzz_bridge_frame
  fuzz_channel_records
  fuzz_encoding
  fuzz_frames
  fuzz_hello
  fuzz_identity_file
  fuzz_json
  fuzz_mdns
  fuzz_node_messages
  fuzz_pictures
  fuzz_records
  fuzz_safe_file_name
  fuzz_sealed
  fuzz_service_texts
  fuzz_store_files
  fuzz_store_whole)
