// Reflective calls into zopster objects. The native side caches, per run-time
// class, method name and argument shape, the method that Type.InvokeMember
// would pick, and calls it directly when the arguments fit it as they are.
using System;
using System.Collections.Generic;
using System.Reflection;

namespace VOzereZuvadera
{
    public static class Reflection
    {
        const BindingFlags Lookup = BindingFlags.InvokeMethod | BindingFlags.Instance |
                                    BindingFlags.Static | BindingFlags.Public;

        // The reference call: public instance and static methods, the name
        // compared with case, the default binder. A failure leaves as its
        // exception: the native caller answers nothing and traces its type
        // and message.
        public static object InvokeMember(object target, string name, object[] args)
        {
            if (target == null) return null;
            return target.GetType().InvokeMember(name, BindingFlags.InvokeMethod, null, target, args);
        }

        public const long NoMethod = 0;
        public const long NeedsGeneralCall = -1;

        // Which method InvokeMember would call for arguments of these types:
        // NoMethod when it would find none (or an ambiguous set),
        // NeedsGeneralCall when the choice needs the binder's conversions (or
        // cannot be decided here), otherwise the method's runtime handle, which
        // can be called with the arguments exactly as they are.
        public static long Resolve(object target, string name, object[] args)
        {
            try
            {
                MethodInfo chosen = Choose(target.GetType(), name, args);
                if (chosen == null) return NoMethod;
                return DirectlyCallable(chosen, args) ? (long)chosen.MethodHandle.Value : NeedsGeneralCall;
            }
            catch (AmbiguousMatchException)
            {
                return NoMethod;
            }
            catch (MissingMethodException)
            {
                return NoMethod;
            }
            catch
            {
                return NeedsGeneralCall;
            }
        }

        // Mirrors the candidate filter of Type.InvokeMember: name with case,
        // then argument count (a trailing params array absorbs the rest); one
        // candidate with the right count is taken as it is, several go to the
        // default binder.
        static MethodInfo Choose(Type type, string name, object[] args)
        {
            int argCount = args == null ? 0 : args.Length;
            var candidates = new List<MethodInfo>();
            foreach (MethodInfo m in type.GetMethods(Lookup & ~BindingFlags.InvokeMethod))
            {
                if (string.Equals(m.Name, name, StringComparison.Ordinal) && CountFits(m, argCount))
                    candidates.Add(m);
            }
            if (candidates.Count == 0) return null;
            if (candidates.Count == 1 && (argCount == 0 || candidates[0].GetParameters().Length == argCount))
                return candidates[0];

            object state;
            object[] probe = args == null ? new object[0] : (object[])args.Clone();
            var bound = Type.DefaultBinder.BindToMethod(Lookup, candidates.ToArray(), ref probe, null, null, null, out state);
            return bound as MethodInfo;
        }

        static bool CountFits(MethodInfo m, int argCount)
        {
            ParameterInfo[] p = m.GetParameters();
            if (p.Length == argCount) return true;
            if (p.Length == 0 || argCount < p.Length - 1) return false;
            ParameterInfo last = p[p.Length - 1];
            return last.ParameterType.IsArray && last.IsDefined(typeof(ParamArrayAttribute), false);
        }

        static bool DirectlyCallable(MethodInfo m, object[] args)
        {
            if (m.ContainsGenericParameters) return false;
            ParameterInfo[] p = m.GetParameters();
            int argCount = args == null ? 0 : args.Length;
            if (p.Length != argCount) return false;
            for (int i = 0; i < argCount; i++)
            {
                Type pt = p[i].ParameterType;
                if (pt.IsByRef || pt.IsPointer) return false;
                object a = args[i];
                if (a == null)
                {
                    if (pt.IsValueType) return false;
                }
                else if (pt.IsValueType ? a.GetType() != pt : !pt.IsAssignableFrom(a.GetType()))
                {
                    return false;
                }
            }
            return true;
        }
    }
}
