// A compiler process that serves a run of compiles for the plug-in: the
// compiler's start-up is paid once per process, several of these compile side
// by side, and the host process never holds the compiler's code or memory.
//
// Standard input carries requests, standard output answers, each framed as a
// 4-byte little-endian length followed by that many bytes of UTF-8. A request
// is one compiler command line, its arguments separated by NUL characters. An
// answer is '0' (the compiler ran) or '1' (the compiler threw) followed by the
// compiler's messages. The worker ends at the end of its input.
using System;
using System.IO;
using System.Text;

namespace VOzereZuvadera
{
    static class CompilerWorker
    {
        const int MaxRequest = 1 << 20;

        static int Main()
        {
            using (Stream input = Console.OpenStandardInput())
            using (Stream output = Console.OpenStandardOutput())
            {
                byte[] request;
                while ((request = ReadFrame(input)) != null)
                {
                    string[] args = Encoding.UTF8.GetString(request).Split('\0');
                    string answer;
                    try
                    {
                        answer = "0" + ZopsterCompiler.CompileInProcess(args);
                    }
                    catch (Exception e)
                    {
                        answer = "1" + e.Message;
                    }
                    WriteFrame(output, Encoding.UTF8.GetBytes(answer));
                }
            }
            return 0;
        }

        // Null at the end of input or on a malformed frame.
        static byte[] ReadFrame(Stream input)
        {
            byte[] header = ReadExactly(input, 4);
            if (header == null) return null;
            int length = header[0] | header[1] << 8 | header[2] << 16 | header[3] << 24;
            if (length < 0 || length > MaxRequest) return null;
            return ReadExactly(input, length);
        }

        static byte[] ReadExactly(Stream input, int count)
        {
            var buffer = new byte[count];
            for (int done = 0; done < count;)
            {
                int n = input.Read(buffer, done, count - done);
                if (n <= 0) return null;
                done += n;
            }
            return buffer;
        }

        static void WriteFrame(Stream output, byte[] body)
        {
            int n = body.Length;
            output.Write(new[] { (byte)n, (byte)(n >> 8), (byte)(n >> 16), (byte)(n >> 24) }, 0, 4);
            output.Write(body, 0, n);
            output.Flush();
        }
    }
}
