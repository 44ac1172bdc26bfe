// The media engine arrives subsystem by subsystem; until then the library has this one file.
namespace kelvane {}
