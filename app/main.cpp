// vandrelume [PROJECT] [--result PATH]: opens PROJECT; with --result, the DaVinci
// Resolve mode, which analyses PROJECT at once and applies the synced copy to PATH.
#include "app/startup.hpp"

int main(int argc, char** argv) { return vandrelume::run_program(argc, argv, vandrelume::placeholder_content); }
