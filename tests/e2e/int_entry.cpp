// A shared object whose entry point is a number, not a function: the runner
// must refuse it rather than call it.
extern "C" {
__attribute__((visibility("default"))) int get_providers = 7;
}
