# The app's tiers, read by ui/CMakeLists.txt (which builds one target per tier from it)
# and by the shape test (tests/support/check_layers.cmake, which checks every include of
# ui/ against it):
#
#   app/            the frame: start-up, the root view and its routes; sees every area
#   <area>/         one screen area each; sees its own folder, the base tier, the core's
#                   public headers and the areas it opens (below)
#   shared/         the base tier: theme, scopes, view tree, notices, dialogs, widgets,
#                   keyed rows; sees no area
#   host_api/       what host and app share; seen by every tier
#
# An area opens only areas listed before it, so the areas form no cycle.
set(TESSARO_APP_BASE shared)
set(TESSARO_APP_FRAME app)
set(TESSARO_APP_AREAS media call people settings shell conversation home)
set(TESSARO_APP_OPENS_media)
set(TESSARO_APP_OPENS_call media)
set(TESSARO_APP_OPENS_people call)
set(TESSARO_APP_OPENS_settings media people)
set(TESSARO_APP_OPENS_shell media settings)
set(TESSARO_APP_OPENS_conversation call media people settings shell)
set(TESSARO_APP_OPENS_home call conversation people settings)
# Headers of the core no screen may include: the store and the node's inside are reached
# only through the node's public interface and its queries. Start-up (the frame) builds
# the store and hands it to the node.
set(TESSARO_APP_CORE_PRIVATE
  store/store.h store/store_writer.h store/store_loader.h store/item_reader.h node/node_core.h node/node_inside.h
  node/message_routes.h)
