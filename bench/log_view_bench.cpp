// Prints how long the log view takes to append blocks of lines as it fills, to show that a line
// costs the same at the end of a long run as at its start.
#include "platform/application.h"
#include "platform/datetime.h"
#include "shell/form_updater.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  const int blocks = argc > 1 ? std::atoi(argv[1]) : 8;
  const int perBlock = argc > 2 ? std::atoi(argv[2]) : 5000;
  platform::CaptureFormatSettings();
  platform::Application.Initialize();
  TFormUpdater form;
  std::printf("lines_before  ms_for_%d_lines  us_per_line\n", perBlock);
  for (int b = 0; b < blocks; ++b) {
    LARGE_INTEGER f, t0, t1;
    ::QueryPerformanceFrequency(&f);
    ::QueryPerformanceCounter(&t0);
    for (int i = 0; i < perBlock; ++i)
      form.AppendLogLine(L"Copie le fichier : C:\\Stage\\viewer.dll en C:\\App\\viewer.dll " +
                         std::to_wstring(b * perBlock + i));
    ::QueryPerformanceCounter(&t1);
    const double ms = 1000.0 * static_cast<double>(t1.QuadPart - t0.QuadPart) / static_cast<double>(f.QuadPart);
    std::printf("%12d  %16.1f  %11.1f\n", b * perBlock, ms, 1000.0 * ms / perBlock);
  }
  return 0;
}
