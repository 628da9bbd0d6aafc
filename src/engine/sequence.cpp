#include "shell/exec.h"

void TExec::Run() {}
