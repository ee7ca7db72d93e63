# The window program: the main window (Unit1) over the widget layer, with
# the Qt backend on Linux and the Win32 one on Windows.
if(WIN32)
  add_library(utf8_forms STATIC src/forms/forms.cpp src/forms/forms_win32.cpp)
  target_link_libraries(utf8_forms PUBLIC comctl32 gdi32 user32)
  add_executable(utf8listing-helper WIN32 src/app/helper_main.cpp src/app/helper.rc)
  target_link_options(utf8listing-helper PRIVATE -municode)
else()
  find_package(Qt6 REQUIRED COMPONENTS Widgets)
  add_library(utf8_forms STATIC src/forms/forms.cpp src/forms/forms_qt.cpp)
  target_link_libraries(utf8_forms PUBLIC Qt6::Widgets)
  add_executable(utf8listing-helper src/app/helper_main.cpp)
endif()
target_include_directories(utf8_forms PUBLIC src)
# The main window, written once against the widget layer.
add_library(utf8_window STATIC src/Unit1.cpp)
target_link_libraries(utf8_window PUBLIC utf8_forms utf8_sweep)
target_link_libraries(utf8listing-helper PRIVATE utf8_window)
utf8_strict(utf8_forms utf8_window utf8listing-helper)
