# Warning flags for every target of the project.
add_compile_options(-Wall -Wextra -Wpedantic)
if(PLUG_WARNINGS_AS_ERRORS)
  add_compile_options(-Werror)
endif()
