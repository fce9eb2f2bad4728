! A Fortran host (iso_c_binding): loads PLUG_ratioStep_v1 from the folder
! given, evaluates three points and one that fails.
!   gfortran host.f90 -ldl -o host && ./host PREFIX/lib/plug_functions/plugins
module plugin_interface
  use, intrinsic :: iso_c_binding
  implicit none
  integer(c_int), parameter :: rtld_now = 2 ! RTLD_LOCAL is 0, the default

  interface
    function dlopen(file, mode) bind(c, name="dlopen")
      import :: c_ptr, c_char, c_int
      character(kind=c_char), intent(in) :: file(*)
      integer(c_int), value :: mode
      type(c_ptr) :: dlopen
    end function
    function dlsym(handle, name) bind(c, name="dlsym")
      import :: c_ptr, c_funptr, c_char
      type(c_ptr), value :: handle
      character(kind=c_char), intent(in) :: name(*)
      type(c_funptr) :: dlsym
    end function
    function dlerror() bind(c, name="dlerror")
      import :: c_ptr
      type(c_ptr) :: dlerror
    end function
    ! int eval(const char *, int, const double *const *, void *, int, double *)
    function eval_fn(name, argCount, inputs, reserved, pointCount, outputs) bind(c)
      import :: c_char, c_int, c_ptr, c_double
      character(kind=c_char), intent(in) :: name(*)
      integer(c_int), value :: argCount, pointCount
      type(c_ptr), intent(in) :: inputs(*)
      type(c_ptr), value :: reserved
      real(c_double), intent(inout) :: outputs(*)
      integer(c_int) :: eval_fn
    end function
    ! const char *getLastError(void)
    function last_error_fn() bind(c)
      import :: c_ptr
      type(c_ptr) :: last_error_fn
    end function
    function strlen(text) bind(c, name="strlen")
      import :: c_ptr, c_size_t
      type(c_ptr), value :: text
      integer(c_size_t) :: strlen
    end function
  end interface

contains

  ! A C string as Fortran text.
  function c_text(pointer) result(text)
    type(c_ptr), intent(in) :: pointer
    character(len=:), allocatable :: text
    character(kind=c_char), pointer :: chars(:)
    integer :: i
    call c_f_pointer(pointer, chars, [strlen(pointer)])
    allocate(character(len=size(chars)) :: text)
    do i = 1, size(chars)
      text(i:i) = chars(i)
    end do
  end function
end module

program host
  use plugin_interface
  use, intrinsic :: ieee_arithmetic, only: ieee_value, ieee_quiet_nan
  implicit none
  character(len=4096) :: folder
  type(c_ptr) :: lib
  procedure(eval_fn), pointer :: eval
  procedure(last_error_fn), pointer :: last_error
  ! One array per argument (reference, then value); the arrays are passed by
  ! address, so they are targets.
  real(c_double), target :: reference(3) = [2.0d0, 1.0d0, 0.0d0]
  real(c_double), target :: value(3) = [1.0d0, 0.25d0, 0.0d0]
  real(c_double), target :: one(1) = [1.0d0], nan(1)
  real(c_double) :: out(3), single(1)
  type(c_ptr) :: inputs(2)
  character(len=*), parameter :: id = "PLUG_ratioStep_v1"

  if (command_argument_count() /= 1) then
    write (0, '(a)') "usage: host PLUGIN_FOLDER"
    stop 2
  end if
  call get_command_argument(1, folder)
  lib = dlopen(trim(folder) // "/" // id // ".so" // c_null_char, rtld_now)
  if (.not. c_associated(lib)) then
    write (0, '(a)') c_text(dlerror())
    stop 1
  end if
  call c_f_procpointer(dlsym(lib, "eval" // c_null_char), eval)
  call c_f_procpointer(dlsym(lib, "getLastError" // c_null_char), last_error)

  inputs = [c_loc(reference), c_loc(value)]
  if (eval(id // c_null_char, 2, inputs, c_null_ptr, 3, out) /= 1) then
    write (0, '(a)') "eval failed: " // c_text(last_error())
    stop 1
  end if
  write (*, '(3(g0,:," "))') out

  nan = ieee_value(nan, ieee_quiet_nan)
  inputs = [c_loc(one), c_loc(nan)]
  if (eval(id // c_null_char, 2, inputs, c_null_ptr, 1, single) /= 1) then
    write (*, '(a)') "failed: " // c_text(last_error())
  end if
end program
