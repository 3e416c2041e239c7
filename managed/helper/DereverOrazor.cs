// The helper executable that runs single zopster requests out of the host
// process. For now it only reports what it was asked; serving requests comes
// with the local interface service.
using System;
using System.Reflection;

[assembly: AssemblyTitle("ZOPsters helper")]
[assembly: AssemblyVersion("1.0.1.3")]
[assembly: AssemblyFileVersion("1.0.1.3")]

namespace DereverOrazor
{
    public static class Program
    {
        [STAThread]
        public static int Main(string[] args)
        {
            Console.Error.WriteLine("DereverOrazor: " + args.Length + " argument(s); no request service yet");
            return 1;
        }
    }
}
