// The image build generates the kernel banner; hosted tests get a fixed one.
extern "C" const char version_banner[] = "0.1.0-kelvo (builder@kelvo) #1 SMP Sat Dec 19 00:00:00 UTC 2026\n";
