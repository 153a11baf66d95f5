# Shared views and helpers: the widgets module, its QML views and the node's picture queries.
tessaro_add_test(test_widgets SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_widgets.cpp
  LIBS tessaro_appcore TIMEOUT 120)
# The views are loaded from the app's QML folder, beside the dialogs they open.
target_compile_definitions(test_widgets PRIVATE TESSARO_QML_DIR="${PROJECT_BINARY_DIR}/runner/data/qml")
add_dependencies(test_widgets app_data)
