// Our own small stand-in for the HTML interop library that zopsters are
// compiled against: the document and element shapes a zopster may name, as
// plain interfaces. Nothing in this process implements them.
using System.Collections;
using System.Reflection;

[assembly: AssemblyTitle("HTML document interfaces")]
[assembly: AssemblyVersion("7.0.3300.0")]
[assembly: AssemblyFileVersion("7.0.3300.0")]

namespace mshtml
{
    public interface IHTMLElement
    {
        string id { get; set; }
        string tagName { get; }
        string className { get; set; }
        string innerHTML { get; set; }
        string innerText { get; set; }
        string outerHTML { get; set; }
        object getAttribute(string strAttributeName, int lFlags);
        void setAttribute(string strAttributeName, object AttributeValue, int lFlags);
        void click();
    }

    public interface IHTMLElementCollection : IEnumerable
    {
        int length { get; }
        object item(object name, object index);
    }

    public interface IHTMLFormElement : IHTMLElement
    {
        string action { get; set; }
        string method { get; set; }
        void submit();
    }

    public interface IHTMLInputElement : IHTMLElement
    {
        string name { get; set; }
        string type { get; set; }
        string value { get; set; }
    }

    public interface IHTMLDocument2
    {
        string title { get; set; }
        string url { get; set; }
        string cookie { get; set; }
        IHTMLElement body { get; }
        IHTMLElementCollection all { get; }
        IHTMLElementCollection forms { get; }
        IHTMLElementCollection links { get; }
        IHTMLElementCollection images { get; }
    }

    public interface IHTMLDocument3
    {
        IHTMLElement getElementById(string v);
        IHTMLElementCollection getElementsByTagName(string v);
        IHTMLElementCollection getElementsByName(string v);
    }

    public interface HTMLDocument : IHTMLDocument2, IHTMLDocument3 { }
}
