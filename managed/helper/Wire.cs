// The local transport as the plug-in speaks it: addresses are socket files in
// the private runtime folder, every message one frame (4-byte little-endian
// length, then UTF-8 XML) holding a small envelope:
//   <Envelope Action="http://tempuri.org/<contract>/<operation>">
//     <operation><Param>text</Param><Other nil="true"/></operation>
//   </Envelope>
// The XML reader is a small one of our own: the framework's reader costs more
// start-up time than the whole helper is allowed.
using System;
using System.Collections.Generic;
using System.Globalization;
using System.IO;
using System.Text;

namespace DereverOrazor
{
    static class RuntimeFolder
    {
        // $ZOP_IPC_DIR, else $XDG_RUNTIME_DIR/zopsters, else /tmp/zopsters-<uid>;
        // null when the folder is not private to this user.
        public static string Find()
        {
            string folder = Environment.GetEnvironmentVariable("ZOP_IPC_DIR");
            if (string.IsNullOrEmpty(folder))
            {
                string runtime = Environment.GetEnvironmentVariable("XDG_RUNTIME_DIR");
                folder = string.IsNullOrEmpty(runtime) ? "/tmp/zopsters-" + Native.geteuid() : runtime + "/zopsters";
            }
            Native.mkdir(folder, Convert.ToInt32("700", 8));
            return Native.IsPrivateFolder(folder) ? folder : null;
        }

        // The plug-in's rule for names that may become file names here.
        public static bool IsPlainName(string name)
        {
            if (string.IsNullOrEmpty(name) || name.Length > 64 || name[0] == '.') return false;
            foreach (char c in name)
            {
                bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '-' || c == '_' || c == '.';
                if (!plain) return false;
            }
            return true;
        }
    }

    // One element: its name, attributes, decoded text of its own text
    // children, child elements, and where its content lies in the source.
    sealed class XmlElement
    {
        public string Name;
        public readonly Dictionary<string, string> Attributes = new Dictionary<string, string>();
        public readonly List<XmlElement> Children = new List<XmlElement>();
        public readonly StringBuilder Text = new StringBuilder();
        public string Source;
        public int InnerStart;
        public int InnerEnd;

        public string InnerXml { get { return Source.Substring(InnerStart, InnerEnd - InnerStart); } }

        // The first child of that name, compared without regard to case.
        public XmlElement Child(string name)
        {
            foreach (XmlElement c in Children)
                if (string.Equals(c.Name, name, StringComparison.OrdinalIgnoreCase)) return c;
            return null;
        }
    }

    // Elements, attributes, text, CDATA, character and the five named entity
    // references; declarations, comments and processing instructions are
    // skipped; a document type is refused. Throws FormatException.
    sealed class XmlText
    {
        readonly string s;
        int pos;

        XmlText(string source) { s = source; }

        public static XmlElement Parse(string source)
        {
            if (source == null) throw new FormatException("no document");
            var reader = new XmlText(source);
            reader.SkipMisc();
            if (reader.pos >= source.Length || source[reader.pos] != '<') throw new FormatException("no root element");
            XmlElement root = reader.Element();
            reader.SkipMisc();
            if (reader.pos != source.Length) throw new FormatException("content after the root element");
            return root;
        }

        void SkipMisc()
        {
            while (true)
            {
                while (pos < s.Length && (char.IsWhiteSpace(s[pos]) || s[pos] == '\uFEFF')) pos++;
                if (Starts("<?")) SkipPast("?>");
                else if (Starts("<!--")) SkipPast("-->");
                else if (Starts("<!")) throw new FormatException("document types are not read");
                else return;
            }
        }

        bool Starts(string token) { return string.CompareOrdinal(s, pos, token, 0, token.Length) == 0; }

        void SkipPast(string token)
        {
            int end = s.IndexOf(token, pos, StringComparison.Ordinal);
            if (end < 0) throw new FormatException("unterminated " + token);
            pos = end + token.Length;
        }

        string Name()
        {
            int start = pos;
            while (pos < s.Length && !char.IsWhiteSpace(s[pos]) && s[pos] != '>' && s[pos] != '/' && s[pos] != '=' &&
                   s[pos] != '<')
                pos++;
            if (pos == start) throw new FormatException("name expected at " + start);
            return s.Substring(start, pos - start);
        }

        void SkipSpace()
        {
            while (pos < s.Length && char.IsWhiteSpace(s[pos])) pos++;
        }

        void Expect(char c)
        {
            if (pos >= s.Length || s[pos] != c) throw new FormatException("'" + c + "' expected at " + pos);
            pos++;
        }

        XmlElement Element()
        {
            Expect('<');
            var e = new XmlElement { Name = Name(), Source = s };
            while (true)
            {
                SkipSpace();
                if (pos >= s.Length) throw new FormatException("unterminated tag");
                if (Starts("/>"))
                {
                    pos += 2;
                    e.InnerStart = e.InnerEnd = pos;
                    return e;
                }
                if (s[pos] == '>') break;
                string attr = Name();
                SkipSpace();
                Expect('=');
                SkipSpace();
                if (pos >= s.Length || (s[pos] != '"' && s[pos] != '\'')) throw new FormatException("quote expected");
                char quote = s[pos++];
                int end = s.IndexOf(quote, pos);
                if (end < 0) throw new FormatException("unterminated attribute");
                e.Attributes[attr] = Decode(s.Substring(pos, end - pos));
                pos = end + 1;
            }
            pos++;
            e.InnerStart = pos;
            while (true)
            {
                if (pos >= s.Length) throw new FormatException("unterminated element " + e.Name);
                if (Starts("</"))
                {
                    e.InnerEnd = pos;
                    pos += 2;
                    if (Name() != e.Name) throw new FormatException("mismatched end tag of " + e.Name);
                    SkipSpace();
                    Expect('>');
                    return e;
                }
                if (Starts("<![CDATA["))
                {
                    int end = s.IndexOf("]]>", pos, StringComparison.Ordinal);
                    if (end < 0) throw new FormatException("unterminated CDATA");
                    e.Text.Append(s, pos + 9, end - pos - 9);
                    pos = end + 3;
                }
                else if (Starts("<!--")) SkipPast("-->");
                else if (Starts("<?")) SkipPast("?>");
                else if (s[pos] == '<') e.Children.Add(Element());
                else
                {
                    int end = s.IndexOf('<', pos);
                    if (end < 0) end = s.Length;
                    e.Text.Append(Decode(s.Substring(pos, end - pos)));
                    pos = end;
                }
            }
        }

        static string Decode(string raw)
        {
            if (raw.IndexOf('&') < 0) return raw;
            var text = new StringBuilder(raw.Length);
            for (int i = 0; i < raw.Length; i++)
            {
                if (raw[i] != '&')
                {
                    text.Append(raw[i]);
                    continue;
                }
                int end = raw.IndexOf(';', i);
                if (end < 0) throw new FormatException("unterminated reference");
                string name = raw.Substring(i + 1, end - i - 1);
                switch (name)
                {
                    case "amp": text.Append('&'); break;
                    case "lt": text.Append('<'); break;
                    case "gt": text.Append('>'); break;
                    case "quot": text.Append('"'); break;
                    case "apos": text.Append('\''); break;
                    default: text.Append(CharacterReference(name)); break;
                }
                i = end;
            }
            return text.ToString();
        }

        static string CharacterReference(string name)
        {
            int code = 0;
            bool ok = name.StartsWith("#x", StringComparison.OrdinalIgnoreCase)
                ? int.TryParse(name.Substring(2), NumberStyles.AllowHexSpecifier, CultureInfo.InvariantCulture, out code)
                : name.StartsWith("#", StringComparison.Ordinal) &&
                  int.TryParse(name.Substring(1), NumberStyles.None, CultureInfo.InvariantCulture, out code);
            if (!ok || code < 0 || code > 0x10FFFF) throw new FormatException("unknown reference &" + name + ";");
            return char.ConvertFromUtf32(code == 0 ? 0xFFFD : code);
        }

        // Text as the plug-in's reader takes it back unchanged: markup
        // characters escaped, carriage returns and other control characters
        // as references, NUL as U+FFFD.
        public static void AppendEscaped(StringBuilder output, string text, bool attribute)
        {
            foreach (char c in text)
            {
                switch (c)
                {
                    case '&': output.Append("&amp;"); break;
                    case '<': output.Append("&lt;"); break;
                    case '>': output.Append("&gt;"); break;
                    case '"':
                        output.Append(attribute ? "&quot;" : "\"");
                        break;
                    case '\0': output.Append('\uFFFD'); break;
                    default:
                        if (c < ' ' && ((c != '\t' && c != '\n') || attribute))
                            output.Append("&#x").Append(((int)c).ToString("X", CultureInfo.InvariantCulture)).Append(';');
                        else
                            output.Append(c);
                        break;
                }
            }
        }
    }

    // One request or answer of a contract.
    sealed class Envelope
    {
        public const string Namespace = "http://tempuri.org/";

        public string Action;
        public string Body;
        public readonly List<KeyValuePair<string, string>> Params = new List<KeyValuePair<string, string>>();

        public static Envelope Request(string contract, string operation)
        {
            return new Envelope { Action = Namespace + contract + "/" + operation, Body = operation };
        }

        public static Envelope ResponseTo(Envelope request)
        {
            return new Envelope { Action = request.Action + "Response", Body = request.Body + "Response" };
        }

        public static Envelope Fault(string reason)
        {
            return new Envelope { Action = Namespace + "Fault", Body = "Fault" }.Add("Reason", reason);
        }

        public bool IsFault { get { return Body == "Fault"; } }

        // A null text travels as nil.
        public Envelope Add(string name, string value)
        {
            Params.Add(new KeyValuePair<string, string>(name, value));
            return this;
        }

        public Envelope Add(string name, uint value) { return Add(name, value.ToString(CultureInfo.InvariantCulture)); }
        public Envelope Add(string name, int value) { return Add(name, value.ToString(CultureInfo.InvariantCulture)); }
        public Envelope Add(string name, bool value) { return Add(name, value ? "true" : "false"); }

        // Absent and nil both read as null.
        public string Get(string name)
        {
            foreach (KeyValuePair<string, string> p in Params)
                if (p.Key == name) return p.Value;
            return null;
        }

        public string Serialize()
        {
            var xml = new StringBuilder("<Envelope Action=\"");
            XmlText.AppendEscaped(xml, Action, true);
            xml.Append("\"><").Append(Body).Append('>');
            foreach (KeyValuePair<string, string> p in Params)
            {
                xml.Append('<').Append(p.Key);
                if (p.Value == null)
                {
                    xml.Append(" nil=\"true\"/>");
                    continue;
                }
                xml.Append('>');
                XmlText.AppendEscaped(xml, p.Value, false);
                xml.Append("</").Append(p.Key).Append('>');
            }
            xml.Append("</").Append(Body).Append("></Envelope>");
            return xml.ToString();
        }

        // Null for anything that is not an envelope with one body.
        public static Envelope Parse(string xml)
        {
            try
            {
                XmlElement root = XmlText.Parse(xml);
                string action;
                if (root.Name != "Envelope" || root.Children.Count != 1 || !root.Attributes.TryGetValue("Action", out action))
                    return null;
                XmlElement body = root.Children[0];
                var envelope = new Envelope { Action = action, Body = body.Name };
                foreach (XmlElement p in body.Children)
                {
                    string nil;
                    bool isNil = p.Attributes.TryGetValue("nil", out nil) && nil == "true";
                    envelope.Add(p.Name, isNil ? null : p.Text.ToString());
                }
                return envelope;
            }
            catch (FormatException)
            {
                return null;
            }
        }
    }
}
