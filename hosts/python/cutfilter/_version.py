# The project's version, as CMakeLists.txt sets it (a test holds them equal).
__version__ = "1.0.0"
