<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>CvelmoraDlg</name>
    <message>
        <source>通信记录(&amp;T)...</source>
        <translation>通信记录(&amp;T)...</translation>
    </message>
</context>
<context>
    <name>TrafficModel</name>
    <message>
        <source>Time</source>
        <translation>时间</translation>
    </message>
    <message>
        <source>Direction</source>
        <translation>方向</translation>
    </message>
    <message>
        <source>Length</source>
        <translation>长度</translation>
    </message>
    <message>
        <source>Checksum</source>
        <translation>校验和</translation>
    </message>
    <message>
        <source>Reply (ms)</source>
        <translation>应答 (毫秒)</translation>
    </message>
    <message>
        <source>Text</source>
        <translation>文本</translation>
    </message>
    <message>
        <source>sent</source>
        <translation>发送</translation>
    </message>
    <message>
        <source>received</source>
        <translation>接收</translation>
    </message>
    <message>
        <source>dropped</source>
        <translation>丢弃</translation>
    </message>
    <message>
        <source>event</source>
        <translation>事件</translation>
    </message>
    <message>
        <source>bad: frame says 0x%1, payload sums to 0x%2</source>
        <translation>错误：帧中为 0x%1，载荷之和为 0x%2</translation>
    </message>
    <message>
        <source>good</source>
        <translation>正确</translation>
    </message>
</context>
<context>
    <name>TrafficWindow</name>
    <message>
        <source>velmora traffic</source>
        <translation>velmora 通信记录</translation>
    </message>
    <message>
        <source>&amp;Filter:</source>
        <translation>筛选(&amp;F)：</translation>
    </message>
    <message>
        <source>text the rows contain</source>
        <translation>行中包含的文本</translation>
    </message>
    <message>
        <source>Filter text</source>
        <translation>筛选文本</translation>
    </message>
    <message>
        <source>Direction shown</source>
        <translation>显示的方向</translation>
    </message>
    <message>
        <source>All</source>
        <translation>全部</translation>
    </message>
    <message>
        <source>Sent</source>
        <translation>发送</translation>
    </message>
    <message>
        <source>Received</source>
        <translation>接收</translation>
    </message>
    <message>
        <source>Problems only</source>
        <translation>仅问题</translation>
    </message>
    <message>
        <source>&amp;Pace the console log (10 frames/s)</source>
        <translation>控制台日志限速（每秒 10 帧）(&amp;P)</translation>
    </message>
    <message>
        <source>Pace the console log</source>
        <translation>控制台日志限速</translation>
    </message>
    <message>
        <source>Traffic</source>
        <translation>通信记录</translation>
    </message>
    <message>
        <source>Selected frame in hex</source>
        <translation>所选帧的十六进制</translation>
    </message>
    <message>
        <source>Counters</source>
        <translation>计数</translation>
    </message>
    <message>
        <source>Older events let go</source>
        <translation>已舍弃的较早事件</translation>
    </message>
    <message>
        <source>&amp;File</source>
        <translation>文件(&amp;F)</translation>
    </message>
    <message>
        <source>Save as &amp;transcript...</source>
        <translation>另存为记录文本(&amp;T)...</translation>
    </message>
    <message>
        <source>Save as &amp;capture (pcap)...</source>
        <translation>另存为抓包文件 (pcap)(&amp;C)...</translation>
    </message>
    <message>
        <source>Ctrl+Shift+S</source>
        <translation>Ctrl+Shift+S</translation>
    </message>
    <message>
        <source>&amp;Close</source>
        <translation>关闭(&amp;C)</translation>
    </message>
    <message>
        <source>&amp;Edit</source>
        <translation>编辑(&amp;E)</translation>
    </message>
    <message>
        <source>&amp;Copy rows</source>
        <translation>复制行(&amp;C)</translation>
    </message>
    <message>
        <source>&amp;Find...</source>
        <translation>查找(&amp;F)...</translation>
    </message>
    <message>
        <source>C&amp;lear</source>
        <translation>清空(&amp;L)</translation>
    </message>
    <message>
        <source>Sent %1 frames (%2 bytes) · received %3 frames (%4 bytes) · dropped %5 frames · discarded %6 bytes</source>
        <translation>已发送 %1 帧（%2 字节）· 已接收 %3 帧（%4 字节）· 丢弃 %5 帧 · 舍弃 %6 字节</translation>
    </message>
    <message>
        <source> · reply median %1 ms, worst %2 ms</source>
        <translation> · 应答中位数 %1 毫秒，最慢 %2 毫秒</translation>
    </message>
    <message>
        <source>%1 older events let go (the newest %2 are kept)</source>
        <translation>已舍弃 %1 个较早事件（保留最新的 %2 个）</translation>
    </message>
    <message>
        <source>Save as transcript</source>
        <translation>另存为记录文本</translation>
    </message>
    <message>
        <source>Transcripts (*.txt)</source>
        <translation>记录文本 (*.txt)</translation>
    </message>
    <message>
        <source>Cannot save %1: %2</source>
        <translation>无法保存 %1：%2</translation>
    </message>
    <message>
        <source>Save as capture</source>
        <translation>另存为抓包文件</translation>
    </message>
    <message>
        <source>Packet captures (*.pcap)</source>
        <translation>抓包文件 (*.pcap)</translation>
    </message>
</context>
<context>
    <name>velmora</name>
    <message>
        <source>Test console for devices that speak the velmora frame protocol.</source>
        <translation>使用 velmora 帧协议的设备的测试控制台。</translation>
    </message>
    <message>
        <source>Show this help and exit.</source>
        <translation>显示此帮助并退出。</translation>
    </message>
    <message>
        <source>Show the version and exit.</source>
        <translation>显示版本并退出。</translation>
    </message>
    <message>
        <source>Show ADDRESS in the Device IP field at start (nothing is connected).</source>
        <translation>启动时在 Device IP 栏中填入 ADDRESS（不连接）。</translation>
    </message>
    <message>
        <source>Open the traffic window at start.</source>
        <translation>启动时打开通信记录窗口。</translation>
    </message>
    <message>
        <source>Language of the windows: zh_CN or en (default: the system&apos;s).</source>
        <translation>窗口的语言：zh_CN 或 en（默认随系统）。</translation>
    </message>
    <message>
        <source>Try &apos;%1 --help&apos; for more information.</source>
        <translation>详情请运行“%1 --help”。</translation>
    </message>
    <message>
        <source>unexpected argument &apos;%1&apos;</source>
        <translation>多余的参数“%1”</translation>
    </message>
    <message>
        <source>--lang takes zh_CN or en, not &apos;%1&apos;</source>
        <translation>--lang 只接受 zh_CN 或 en，而不是“%1”</translation>
    </message>
</context>
</TS>
