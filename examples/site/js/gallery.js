// Opens a gallery picture large; a click or Escape closes it again.
(function () {
  const lightbox = document.getElementById("lightbox");
  const large = lightbox.querySelector("img");
  const caption = lightbox.querySelector("p");

  function close() {
    lightbox.hidden = true;
  }

  document.querySelectorAll(".gallery img").forEach(function (picture) {
    picture.addEventListener("click", function () {
      large.src = picture.src;
      large.alt = picture.alt;
      caption.textContent = picture.alt;
      lightbox.hidden = false;
    });
  });
  lightbox.addEventListener("click", close);
  document.addEventListener("keydown", function (event) {
    if (event.key === "Escape") close();
  });
})();
