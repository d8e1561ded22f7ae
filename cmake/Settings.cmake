# Warnings and sanitizers as interface targets, so every target opts in the same way.
add_library(kelmarin_warnings INTERFACE)
target_compile_options(kelmarin_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow)
if(KELMARIN_WERROR)
  target_compile_options(kelmarin_warnings INTERFACE -Werror)
endif()

if(KELMARIN_SANITIZE)
  add_compile_options(-fsanitize=${KELMARIN_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${KELMARIN_SANITIZE})
endif()

# GCC warns that ThreadSanitizer does not model atomic_thread_fence, which
# Boost.Asio uses in its headers; the warning is about the tool, not our code.
if(KELMARIN_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-tsan)
endif()
