// A compiler process that serves a run of compiles for the plug-in: the
// compiler's start-up is paid once per process, several of these compile side
// by side, and the host process never holds the compiler's code or memory.
//
// Standard input and output are a socket carrying frames (see Frames). A
// request is one compiler command line, its arguments separated by NUL
// characters. An answer is '0' (the compiler ran) or '1' (the compiler threw)
// followed by the compiler's messages. The worker ends at the end of its input.
using System;
using DereverOrazor;

namespace VOzereZuvadera
{
    static class CompilerWorker
    {
        const int Input = 0;
        const int Output = 1;
        const int MaxRequest = 1 << 20;

        static int Main()
        {
            string request;
            while ((request = Frames.Read(Input, MaxRequest, -1)) != null)
            {
                string answer;
                try
                {
                    answer = "0" + ZopsterCompiler.CompileInProcess(request.Split('\0'));
                }
                catch (Exception e)
                {
                    answer = "1" + e.Message;
                }
                if (!Frames.Write(Output, answer)) break;
            }
            return 0;
        }
    }
}
