// Gives every page window.wevoToast(msg): a small dark box at the lower right that shows the
// message (as HTML) for three seconds, fades out over half a second and is then removed.
document.addEventListener('DOMContentLoaded', function () {
  function wevoToast(msg) {
    var m = document.createElement('div');
    m.innerHTML = msg;
    m.style.cssText =
      'max-width:60%;min-width: 80px;padding:0 12px;height: 32px;color: rgb(255, 255, 255);line-height: 32px;text-align: center;border-radius: 8px;position: fixed; bottom:24px;right: 28px;z-index: 999999;background: rgba(0, 0, 0,.8);font-size: 13px;';
    document.body.appendChild(m);
    setTimeout(function () {
      var d = 0.5;
      m.style.transition = 'transform ' + d + 's ease-in, opacity ' + d + 's ease-in';
      m.style.opacity = '0';
      setTimeout(function () {
        document.body.removeChild(m);
      }, d * 1000);
    }, 3000);
  }
  window.wevoToast = wevoToast;
});
