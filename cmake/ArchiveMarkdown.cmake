# archive_markdown(SOURCE_ROOT PAGE OUTPUT ROOT <folder> MOVED <from=to>...
#                  HOLDS <top-level entry>... [PREFACE <text>])
#
# Writes the Markdown page PAGE (a path relative to SOURCE_ROOT) to OUTPUT as
# it belongs in the installed tree, whose layout is not the source tree's:
# the source root's pages go to ROOT (a path in the install prefix).
# Each relative link target is taken relative to the source root: one named
# in MOVED points to its installed place (a path in the prefix) instead; one
# whose first component is in HOLDS (copied below ROOT) is kept as written; any other names a file the archive does not
# hold, so the link is dropped and its text kept. Web links, fragments
# alone, and code blocks are left as they are. PREFACE, a paragraph, goes
# after the page's title. The page is read again whenever it changes.
function(archive_markdown source_root page output)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "PREFACE;ROOT" "MOVED;HOLDS")
  set(source "${source_root}/${page}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${source}")
  file(READ "${source}" text)
  get_filename_component(page_dir "${page}" DIRECTORY)

  # The distinct targets: "](target)", outside fenced code blocks only in
  # practice (the pages hold no such text in code). The brackets go before
  # the matches are used as a list, which a lone "]" would break.
  string(REGEX MATCHALL "\\]\\([^]()\n]*\\)" links "${text}")
  string(REPLACE "](" "" targets "${links}")
  string(REPLACE ")" "" targets "${targets}")
  list(REMOVE_DUPLICATES targets)
  foreach(target IN LISTS targets)
    set(link "](${target})")
    if(target MATCHES "^[a-z]+:" OR target MATCHES "^#" OR target STREQUAL "")
      continue()
    endif()
    string(REGEX MATCH "#.*$" fragment "${target}")
    string(REGEX REPLACE "#.*$" "" path "${target}")
    if(page_dir STREQUAL "")
      set(from_root "${path}")
    else()
      set(from_root "${page_dir}/${path}")
    endif()
    cmake_path(NORMAL_PATH from_root)
    string(REGEX REPLACE "/$" "" from_root "${from_root}")

    set(installed "")
    foreach(move IN LISTS arg_MOVED)
      string(REPLACE "=" ";" move "${move}")
      list(GET move 0 move_from)
      list(GET move 1 move_to)
      if(from_root STREQUAL move_from)
        set(installed "${move_to}")
      endif()
    endforeach()
    string(REGEX REPLACE "/.*$" "" top "${from_root}")

    if(NOT installed STREQUAL "")
      file(RELATIVE_PATH relative "/prefix/${arg_ROOT}/${page_dir}" "/prefix/${installed}")
      string(REPLACE "${link}" "](${relative}${fragment})" text "${text}")
    elseif(NOT top IN_LIST arg_HOLDS)
      # "[text](target)" becomes "text"; the target is matched literally.
      string(REGEX REPLACE "([][()*+.?^$|\\\\])" "\\\\\\1" literal "${target}")
      string(REGEX REPLACE "\\[([^]\n]*)\\]\\(${literal}\\)" "\\1" text "${text}")
    endif()
  endforeach()

  if(DEFINED arg_PREFACE)
    string(REGEX REPLACE "^(# [^\n]*\n\n)" "\\1${arg_PREFACE}\n\n" text "${text}")
  endif()

  if(EXISTS "${output}")
    file(READ "${output}" previous)
  else()
    set(previous "")
  endif()
  if(NOT previous STREQUAL text)
    file(WRITE "${output}" "${text}")
  endif()
endfunction()
